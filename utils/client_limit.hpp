// Client limits: at most a number of requests from one client to a group of routes within a
// window, counted in Redis so that every instance shares them. A client over its limit
// is answered 429 "TooManyRequests" before its request is decoded; a count that Redis cannot
// make lets the request through, since a store failure must not lock every customer out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/core/result.hpp"
#include "lib/http/handler.hpp"
#include "lib/http/trusted_proxies.hpp"
#include "utils/metrics.hpp"

namespace utils {

struct ClientLimit {
  std::int64_t requests = 0;
  std::chrono::milliseconds window{0};

  bool operator==(const ClientLimit&) const = default;
};

// "N/DURATION": a positive decimal count of requests and a window in the duration syntax of the
// other settings, at least a millisecond long ("10/1m", "60/5m", "100/30s").
lib::Result<ClientLimit> ParseClientLimit(std::string_view text);

// The handler of route behind the limit of its group ("register", "verify"). The client is the
// peer, or the address that trusted proxies report for it, counted as counted_client writes it
// with the IPv6 prefix given (client_prefix.hpp). Trusted must outlive the handler.
lib::http::Handler LimitedRoute(ApiRoute route, std::string group, ClientLimit limit,
                                const lib::http::TrustedProxies& trusted, unsigned ipv6_prefix,
                                lib::http::Handler next);

}  // namespace utils
