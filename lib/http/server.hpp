// The HTTP/1.x server: one listening socket whose connections are handed round the event loops
// within the caps on connections, and its life cycle from listening to the drain. Each connection
// serves its requests in order through the handler chain (connection.hpp).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string_view>

#include "lib/async/io.hpp"
#include "lib/core/result.hpp"
#include "lib/http/handler.hpp"
#include "lib/http/limits.hpp"

namespace lib::http {

namespace detail {
struct ServerState;
struct Listener;
}  // namespace detail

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
