// The exporter's HTTP client: one POST of an export body to the collector, over plain TCP or
// TLS (checked against the system's CAs or a given CA file), bounded in time as a whole. Runs
// on the calling thread with an event loop of its own, never on the service's loops.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/result.hpp"
#include "lib/trace/key_values.hpp"

namespace lib::trace {

struct Endpoint {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query
};

// An "http://" or "https://" URL; the path is "/" when it has none.
Result<Endpoint> parse_endpoint(std::string_view url);

struct SenderOptions {
  Endpoint endpoint;
  std::string content_type;
  bool gzip = false;
  KeyValues headers;
  std::string certificate_file;  // empty: the system's CAs
};

// What the collector made of one POST: its status, or 0 with the reason when none came.
struct Delivery {
  int status = 0;
  std::string error;
  std::optional<std::chrono::seconds> retry_after;
};

class OtlpSender {
 public:
  // The failure when the CA file cannot be read.
  static Result<std::unique_ptr<OtlpSender>> create(SenderOptions options);
  ~OtlpSender();
  OtlpSender(const OtlpSender&) = delete;
  OtlpSender& operator=(const OtlpSender&) = delete;

  // Connects, sends the body (compressed when asked) and reads the answer, all within the time.
  Delivery post(std::string_view body, std::chrono::milliseconds within);

  struct State;

 private:
  explicit OtlpSender(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace lib::trace
