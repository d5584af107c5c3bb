// The tracing layer in front of the handler chain: one SERVER span per request, the child of
// the caller's "traceparent" when it sends a valid one, and the context under which everything
// the request does runs, so that the store commands' spans find it as their parent.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <string_view>

#include "lib/http/handler.hpp"

namespace lib::http {

struct ServerSpanOptions {
  // The client the span names: the peer, or what trusted proxies report.
  std::function<boost::asio::ip::address(const Request&, Answer&)> client;
  // The route a route took the request under; empty for the requests that none took.
  std::function<std::string_view(const Request&, const Answer&)> route;
};

// `next` itself while tracing is off, so that an untraced service pays nothing per request.
Handler with_server_span(ServerSpanOptions options, Handler next);

}  // namespace lib::http
