// Request metrics of a handler chain: a counter by route, method and status and a duration
// histogram by route. Each thread counts the requests it serves on counters of its own, added
// up at each exposition, so counting a request costs two clock readings, a few table indexes
// and unlocked increments, and the event loops never write a shared cache line for it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/handler.hpp"
#include "lib/metrics/registry.hpp"

namespace lib::metrics {

struct HttpMeterOptions {
  std::string requests_name;  // counter, labels "route", "method", "status"
  std::string requests_help;
  std::string duration_name;  // histogram in seconds, label "route"
  std::string duration_help;
  Buckets duration_buckets;
  // The "route" label of each route, in the order of the indexes given to route().
  std::vector<std::string> route_labels;
  // The "route" label of an OPTIONS request that no route took (answered in front of the
  // router), and of any other request that no route took (the router's own answers).
  std::string preflight_label;
  std::string unrouted_label;
};

class HttpMeter {
 public:
  HttpMeter(Registry& registry, HttpMeterOptions options);

  // Marks the requests that reach `handler` as taken by route number `index`.
  http::Handler route(unsigned index, http::Handler handler) const;

  // Counts and times every request that passes through `chain`, once its answer is complete;
  // a request whose handling throws is not counted. The "method" label is the request's method
  // when it is one of HTTP/1.1's eight or PATCH, otherwise "other", so that clients cannot add
  // series at will.
  http::Handler front(http::Handler chain) const;

  // The "route" label that a request with this answer counts under, for other records of the
  // same request such as an access log's; valid as long as the meter or a copy of it.
  std::string_view route_label(const http::Request& request, const http::Answer& answer) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lib::metrics
