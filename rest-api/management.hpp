// The management listener's routes: liveness, readiness of both stores, and the metrics. Its
// requests are not metered with the client routes and print nothing for the operator.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "lib/async/blocking.hpp"
#include "lib/http/handler.hpp"

namespace restapi {

// How long readiness waits for each store's answer.
inline constexpr std::chrono::seconds kReadinessLimit{1};

struct ManagementProbes {
  // Whether the store answered a ping before the deadline.
  std::function<boost::asio::awaitable<bool>(lib::async::Deadline)> mongodb;
  std::function<boost::asio::awaitable<bool>(lib::async::Deadline)> redis;
  // Whether a shutdown has begun; unset for a process that has none.
  std::function<bool()> stopping;
  // The metrics in the Prometheus text format.
  std::function<std::string()> metrics;
};

// GET "/health/live", "/health/ready" and "/metrics"; any other method on them 405 (with
// "Allow: GET"), any other path 404. The query string plays no part.
lib::http::Handler ManagementHandler(ManagementProbes probes);

}  // namespace restapi
