// The client's pool of connections: a bounded number of turns handed out in order of request,
// idle connections reused first in, first out or last in, first out, and connections retired
// by idle time, age and the idle limits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/redis/connection.hpp"
#include "lib/redis/error.hpp"
#include "lib/redis/options.hpp"

namespace lib::redis {

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(boost::asio::any_io_executor executor, Options options);

  // A connection for one command, waiting for a turn at most the pool limit and the deadline.
  boost::asio::awaitable<Outcome<std::shared_ptr<Connection>>> acquire(TimePoint deadline);

  // Ends the turn; a reusable connection goes back to the idle ones when the limits allow.
  void release(std::shared_ptr<Connection> connection);

  const Options& options() const { return options_; }

 private:
  struct Waiter;

  boost::asio::awaitable<std::optional<CommandError>> take_turn(TimePoint deadline);
  void end_turn();
  std::shared_ptr<Connection> pop_idle();
  bool expired(const Connection& connection, TimePoint now) const;
  void replenish();

  boost::asio::any_io_executor executor_;
  const Options options_;
  std::shared_ptr<boost::asio::ssl::context> tls_;

  std::mutex mutex_;
  std::size_t free_turns_;
  std::size_t replenishing_ = 0;
  std::deque<std::shared_ptr<Connection>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace lib::redis
