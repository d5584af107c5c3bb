/*
 * Wraps a handler chain so that each request runs inside a server span. with_server_span puts the
 * options and the chain into one shared Layer; serve then starts the span, runs the chain under
 * the span's context, and has describe fill in the attributes from the finished answer before the
 * span ends. An exception from the chain is held until the span has ended and is then rethrown.
 */
#include "lib/http/server_span.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/http/trace_ids.hpp"
#include "lib/trace/ambient.hpp"
#include "lib/trace/backend.hpp"
#include "lib/trace/span.hpp"

namespace lib::http {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// HTTP's own methods and PATCH; any other is "_OTHER", so that clients cannot name spans.
std::optional<std::string_view> known_method(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kKnown = {
      "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  for (const std::string_view known : kKnown) {
    if (method == known) return known;
  }
  return std::nullopt;
}

// Without a query or fragment the search gives npos and substr keeps the whole target; "/a?x=1"
// gives "/a".
std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

struct Layer {
  ServerSpanOptions options;
  Handler next;
};

// Runs after the chain, as the route and the status are settled only then. A known method without
// a route keeps the name serve gave the span at its start, the bare method.
void describe(trace::Span& span, const Layer& layer, const Request& request, Answer& answer) {
  const std::optional<std::string_view> method = known_method(request.method_string());
  const std::string_view route = layer.options.route(request, answer);
  if (!method) {
    span.set_name("HTTP");
  } else if (!route.empty()) {
    span.set_name(std::string(*method) + " " + std::string(route));
  }
  span.set("http.request.method", std::string(method.value_or("_OTHER")));
  span.set("url.path", std::string(path_of(request.target())));
  span.set("url.scheme", std::string("http"));
  if (!route.empty()) span.set("http.route", std::string(route));
  span.set("http.response.status_code", static_cast<std::int64_t>(answer.status()));
  span.set("network.protocol.version", std::string(request.version() >= 11 ? "1.1" : "1.0"));
  span.set("client.address", layer.options.client(request, answer).to_string());
  if (const auto agent = request.find(bhttp::field::user_agent); agent != request.end()) {
    span.set("user_agent.original", std::string(agent->value()));
  }
  if (answer.status() >= 500) span.set_error({});
}

asio::awaitable<void> serve(const Layer& layer, const Request& request, Answer& answer) {
  const std::optional<trace::SpanContext> parent = incoming_context(request);
  const std::optional<std::string_view> method = known_method(request.method_string());
  trace::Span span = trace::Span::start(method.value_or("HTTP"), trace::SpanKind::kServer,
                                        parent ? &*parent : nullptr);
  // The context travels with the executor. Awaiting the chain directly would keep it on this
  // coroutine's own executor, so it is spawned on the new one instead.
  const trace::ContextExecutor executor(co_await asio::this_coro::executor,
                                        std::make_shared<const trace::SpanContext>(span.context()));
  std::exception_ptr fault;
  try {
    asio::awaitable<void> chain = layer.next(request, answer);
    asio::awaitable<void> spawned = asio::co_spawn(executor, std::move(chain), asio::use_awaitable);
    co_await std::move(spawned);
  } catch (...) {
    fault = std::current_exception();
  }
  if (span.recording()) {
    describe(span, layer, request, answer);
    if (fault) span.set_error("the handler failed");
  }
  span.end();
  if (fault) std::rethrow_exception(fault);
}

}  // namespace

Handler with_server_span(ServerSpanOptions options, Handler next) {
  // Decided once, when the chain is built, not for each request.
  if (!trace::enabled()) return next;
  auto layer = std::make_shared<const Layer>(Layer{std::move(options), std::move(next)});
  // serve holds the layer by reference, so this handler, which owns it, must outlive the requests
  // it has started.
  return [layer](const Request& request, Answer& answer) { return serve(*layer, request, answer); };
}

}  // namespace lib::http
