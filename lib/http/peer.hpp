// The client connection a request came on, as its handler may see it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lib::http {

class Peer {
 public:
  virtual ~Peer() = default;
  const boost::asio::ip::address& address() const { return address_; }
  virtual bool gone() const { return false; }
  virtual void watch() {}
  virtual boost::asio::awaitable<void> closed() {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    co_await never.async_wait(boost::asio::use_awaitable);
  }

 protected:
  boost::asio::ip::address address_;
};

}  // namespace lib::http
