/*
 * Gives a peer without a connection its behaviour: a watch with no effect, a close that never
 * comes, and one shared instance.
 */
#include "lib/http/peer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lib::http {

void Peer::watch() {}

boost::asio::awaitable<void> Peer::closed() {
  // A wait that only a cancellation ends.
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  // With use_awaitable a cancellation is thrown here as operation_aborted.
  co_await never.async_wait(boost::asio::use_awaitable);
}

Peer& detached_peer() {
  // Built on the first call, then shared by all callers.
  static Peer peer;
  return peer;
}

}  // namespace lib::http
