// The HTTP/1.x server: one listening socket whose connections are handed round the event loops,
// one coroutine per connection serving its requests in order through a handler chain, with
// bounds on what one connection may hold (buffer, time) and on the number of connections.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "lib/async/io.hpp"
#include "lib/core/duration.hpp"
#include "lib/core/result.hpp"
#include "lib/http/client_prefix.hpp"
#include "lib/http/handler.hpp"
#include "lib/http/trusted_proxies.hpp"

namespace lib::http {

namespace detail {
struct ServerState;
struct Listener;
}  // namespace detail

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

class Server {
 public:
  // The loops must outlive the server; connections are spread over all of them, accepting runs
  // on the first.
  Server(async::Loops& loops, Handler chain, Limits limits = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on "host:port" (host optional: empty means every interface; an
  // IPv6 host in brackets; a host name is resolved) and returns the bound endpoint, so port 0
  // yields the port the system chose. The failure text names the address and the reason.
  Result<boost::asio::ip::tcp::endpoint> listen(std::string_view address);

  // Starts accepting once the loops run. A failure of accepting that does not pass with time
  // (unlike running out of descriptors) is a serving failure: a fatal stop with its text.
  void start();

  // Callable from any thread. Closes the listening socket at once, closes every connection
  // that waits for a next request, and lets each other connection end after its answer: every
  // request already read is still handled and answered.
  void shutdown();

  // Callable from any thread. Closes every connection now, answered or not.
  void close_all();

  // Client connections open now, and those of them with a request begun but not yet answered.
  std::size_t open_connections() const;
  std::size_t requests_in_progress() const;

  // Connections closed at once after the accept because their client held its cap already.
  std::size_t refused_per_client() const;

  // True once shutdown() or close_all() was called and no connection is open any more.
  bool drained() const;

 private:
  // Connections hold the state, the accepting coroutine the listener, so neither goes away
  // while a coroutine that uses it is suspended, whatever happens to the server object.
  std::shared_ptr<detail::ServerState> state_;
  std::shared_ptr<detail::Listener> listener_;
};

}  // namespace lib::http
