// The client connection a request came on, as its handler may see it: the client's address, and
// whether the client has gone while its request is still being handled, so that a handler can
// drop work nobody will read the answer of.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace lib::http {

// What the server's connections implement. A Peer made on its own is the peer of a request that
// came on no connection (an answer made without a server, as in-process tests of handlers make
// it): its address is unspecified, it is never gone, watch() does nothing and closed() never
// completes unless it is cancelled.
class Peer {
 public:
  Peer() = default;
  explicit Peer(const boost::asio::ip::address& address) : address_(address) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  virtual ~Peer() = default;

  // The peer's IP address (IPv4-mapped IPv6 addresses given as IPv4); unspecified when unknown.
  const boost::asio::ip::address& address() const { return address_; }

  // True once the connection has noticed that the client closed its side (end of stream) or
  // reset the connection. Safe to call from any thread (an atomic flag), e.g. from a pool thread.
  bool gone() const { return gone_.load(std::memory_order_acquire); }

  // From now until the handler chain returns, the connection watches its socket: it reads what
  // the client sends (keeping the bytes of pipelined requests in the read buffer for the
  // requests that follow; when the buffer is full it stops watching) so that gone() and closed()
  // notice a close as it happens. Looks at the socket at once, without waiting, too. Called on
  // the thread that runs the handler chain; outside the chain it does nothing.
  virtual void watch();

  // Completes once gone() is true (at once if it already is). Supports per-operation
  // cancellation, so that it can be raced against a timer with Asio's awaitable operators,
  // the awaitables named before the co_await (CONTRIBUTING.md, "Arguments of awaited calls"):
  //   awaitable<void> expiry = timer.async_wait(use_awaitable);
  //   awaitable<void> close = peer.closed();
  //   awaitable<std::variant<std::monostate, std::monostate>> first =
  //       std::move(expiry) || std::move(close);
  //   const bool gone = (co_await std::move(first)).index() == 1;
  // A cancelled wait, and a wait that outlives its connection, end with operation_aborted.
  virtual boost::asio::awaitable<void> closed();

 protected:
  void set_gone() { gone_.store(true, std::memory_order_release); }

 private:
  boost::asio::ip::address address_;
  std::atomic<bool> gone_{false};
};

// The peer of every answer made without a server.
Peer& detached_peer();

}  // namespace lib::http
