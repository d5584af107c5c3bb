// The HTTP/1.x server: one listening socket, one coroutine per connection serving its requests
// in order through a handler chain, on an io_context run by several threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/core/result.hpp"
#include "lib/http/handler.hpp"

namespace lib::http {

// A request whose header exceeds this is answered 431, one whose body exceeds this is answered
// 413; either closes the connection. Nothing else about a request or a connection is limited,
// neither in size nor in time.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;
inline constexpr std::size_t kBodyLimit = 1024 * 1024;

class Server {
 public:
  Server(boost::asio::io_context& io, Handler chain);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on "host:port" (host optional: empty means every interface; an
  // IPv6 host in brackets; a host name is resolved) and returns the bound endpoint, so port 0
  // yields the port the system chose. The failure text names the address and the reason.
  Result<boost::asio::ip::tcp::endpoint> listen(std::string_view address);

  // Accepts and serves connections on `threads` threads, the caller's among them. Returns when
  // accepting fails for good (with that failure) or when the io_context is stopped.
  Status run(unsigned threads);

 private:
  boost::asio::awaitable<void> accept_loop();

  boost::asio::io_context& io_;
  std::shared_ptr<const Handler> chain_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<Error> failure_;
};

// Listens on `listen_address` and serves `chain` on the process's io_context; returns only on
// failure.
Status serve(std::string_view listen_address, Handler chain, unsigned threads);

}  // namespace lib::http
