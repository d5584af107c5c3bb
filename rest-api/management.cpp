/*
 * Answers health checks and metric scrapes by calling the probes it was given. A request is
 * matched by path first and by method second, so a POST to an unknown path gets 404 while a POST
 * to /metrics gets 405. Readiness is the one route that waits on other systems; liveness is a
 * fixed answer.
 */
#include "rest-api/management.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <string_view>
#include <utility>

#include "lib/http/path.hpp"
#include "lib/metrics/registry.hpp"

namespace restapi {

namespace {

namespace bhttp = boost::beast::http;

void answer_json(lib::http::Answer& w, int status, std::string_view body) {
  w.header().set(bhttp::field::content_type, "application/json");
  w.header().set(bhttp::field::cache_control, "no-store");
  w.write_status(status);
  (void)w.write(body);
}

std::string_view state(bool up) { return up ? "ok" : "unavailable"; }

boost::asio::awaitable<void> ready(const ManagementProbes& probes, lib::http::Answer& w) {
  // The callback may be unset, and calling an empty std::function throws, so it is tested first.
  // Once stopping, the answer is 503 without asking either store.
  if (probes.stopping && probes.stopping()) {
    answer_json(w, 503, "{\"status\":\"stopping\"}\n");
    co_return;
  }
  using namespace boost::asio::experimental::awaitable_operators;
  // Both probes share one deadline and run concurrently, so two slow stores cost about one second,
  // not two. A probe that yields false does not cancel the other, so the body can report each
  // store separately.
  const lib::async::Deadline deadline = std::chrono::steady_clock::now() + kReadinessLimit;
  const auto [mongodb, redis] = co_await (probes.mongodb(deadline) && probes.redis(deadline));
  std::string body = "{\"status\":\"";
  body.append(state(mongodb && redis));
  body.append("\",\"mongodb\":\"");
  body.append(state(mongodb));
  body.append("\",\"redis\":\"");
  body.append(state(redis));
  body.append("\"}\n");
  // With mongodb up and redis down, the status is 503 and the body reads unavailable, ok,
  // unavailable in that order.
  answer_json(w, mongodb && redis ? 200 : 503, body);
}

void metrics(const ManagementProbes& probes, lib::http::Answer& w) {
  w.header().set(bhttp::field::content_type, lib::metrics::kExpositionContentType);
  w.header().set(bhttp::field::cache_control, "no-store");
  w.write_status(200);
  (void)w.write(probes.metrics());
}

void not_found(lib::http::Answer& w) {
  w.header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.write_status(404);
  (void)w.write("404 page not found\n");
}

boost::asio::awaitable<void> serve(const ManagementProbes& probes, const lib::http::Request& r,
                                   lib::http::Answer& w) {
  const std::string_view path = lib::http::split_target(r.target()).path;
  if (path != "/health/live" && path != "/health/ready" && path != "/metrics") {
    not_found(w);
    co_return;
  }
  if (r.method() != bhttp::verb::get) {
    w.header().set(bhttp::field::allow, "GET");
    w.write_status(405);
    co_return;
  }
  if (path == "/health/live") {
    answer_json(w, 200, "{\"status\":\"ok\"}\n");
  } else if (path == "/health/ready") {
    co_await ready(probes, w);
  } else {
    metrics(probes, w);
  }
}

}  // namespace

lib::http::Handler ManagementHandler(ManagementProbes probes) {
  // Copies of the handler share this one probe set. The serve coroutine holds only a reference to
  // it, so a copy of the handler must live until its requests finish.
  auto shared = std::make_shared<const ManagementProbes>(std::move(probes));
  return
      [shared](const lib::http::Request& r, lib::http::Answer& w) { return serve(*shared, r, w); };
}

}  // namespace restapi
