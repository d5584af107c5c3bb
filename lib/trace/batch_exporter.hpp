// The OTLP/HTTP exporter behind the backend interface: finished spans wait in a bounded queue
// (a full queue drops them) and one thread of its own sends them in batches, each within its
// export time limit, retrying the answers that ask for it with a growing pause. Nothing of
// this runs on the request path but the queue's push.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "lib/core/result.hpp"
#include "lib/trace/backend.hpp"
#include "lib/trace/otlp_sender.hpp"
#include "lib/trace/span_data.hpp"

namespace lib::trace {

enum class Protocol { kProtobuf, kJson };

enum class SpanOutcome { kSent, kDropped, kFailed };

struct BatchOptions {
  std::chrono::milliseconds schedule_delay{5000};  // between the batches of a quiet queue
  std::size_t max_queue = 2048;
  std::size_t max_batch = 512;
  std::chrono::milliseconds export_timeout{30000};  // one batch, its retries included
};

struct ExporterOptions {
  // The content type is set from the protocol.
  SenderOptions sender;
  Protocol protocol = Protocol::kProtobuf;
  std::chrono::milliseconds request_timeout{10000};  // one POST
  BatchOptions batch;
  Resource resource;
  // Told how many spans were sent, dropped or failed; from the exporter's thread and from the
  // threads that end spans.
  std::function<void(SpanOutcome, std::size_t)> counted;
};

class BatchExporter final : public Backend {
 public:
  // Starts the exporter's thread; the failure when the sender cannot be made (CA file).
  static Result<std::shared_ptr<BatchExporter>> start(ExporterOptions options);
  ~BatchExporter() override;

  void take(SpanData span) override;
  // Sends what is queued until the queue is empty or the deadline passes; what is left then is
  // dropped, and so is every span taken afterwards.
  void shutdown(std::chrono::steady_clock::time_point deadline) override;

  struct State;

 private:
  explicit BatchExporter(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace lib::trace
