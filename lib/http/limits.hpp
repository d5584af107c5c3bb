// What one client may hold of the server: the bounds on a request's size and a connection's read
// buffer, and the time limits and connection caps that the server and its connections apply.
#pragma once

#include <chrono>
#include <cstddef>

#include "lib/core/duration.hpp"
#include "lib/http/client_prefix.hpp"
#include "lib/http/trusted_proxies.hpp"

namespace lib::http {

// A request whose header exceeds this is answered 431, one whose body exceeds this is answered
// 413; either closes the connection. A connection's read buffer never holds more than the
// header limit and a margin, which also bounds chunk lines and chunked trailers.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;
inline constexpr std::size_t kBodyLimit = 1024 * 1024;
inline constexpr std::size_t kReadBufferLimit = kHeaderLimit + 16 * 1024;

// What one client may hold. A switched-off time limit (nullopt) never expires.
struct Limits {
  // Until a request's header is complete, counted from the accept for a connection's first
  // request and from the first byte for a later one; then 408 and close. A connection that
  // sends nothing of its first request within it is closed without an answer (switched off, the
  // idle limit counts from the accept instead).
  Limit header_timeout = std::chrono::seconds(10);
  // From the end of the header until the body is complete; then 408 and close.
  Limit body_timeout = std::chrono::seconds(30);
  // A kept-alive connection without a byte of a next request is closed after this.
  Limit idle_timeout = std::chrono::seconds(120);
  // From when an answer is ready until it is written; then the connection is closed. The time
  // the handler chain takes is not counted.
  Limit write_timeout = std::chrono::seconds(30);
  // Connections open at once; at the cap the server stops accepting until one ends, and new
  // clients wait in the listen backlog. 0: no cap.
  std::size_t max_connections = 0;
  // Connections open at once from one client (the peer's own address, never one that a proxy
  // reports); a connection beyond it is closed at once after the accept. 0: no cap.
  std::size_t max_connections_per_client = 0;
  // The bits of an IPv6 peer's address that name its client under that cap.
  unsigned client_ipv6_prefix = kDefaultClientPrefix;
  // Peers that the per-client cap does not apply to: proxies, whose connections carry many
  // clients.
  TrustedProxies exempt;
};

}  // namespace lib::http
