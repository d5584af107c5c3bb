// The client's pool of connections: a bounded number of turns, one per connection in use, handed
// out in order of request (save that a turn freed with an idle connection goes first to a waiter
// of the connection's loop, passing the first waiter over a few times at most, so that
// connections stay on their loops), idle connections reused first in, first out or last in,
// first out, and connections retired by idle time, age and the idle limits. Each connection
// belongs to the event loop of the coroutine that opened it and is handed only to coroutines of
// that loop, so that callers on several loops share the turns but never a socket; when the pool
// is full and a loop has no idle connection, an idle one of another loop moves over with its
// socket. When every turn is taken, a command shares a busy connection of its own loop, behind
// the commands already on it, rather than wait; its turn ends with the last of them. A command
// whose loop has a connection with bytes waiting to go out in the loop's pass joins them. For a
// sentinel-managed set, connections go to the primary that a Primary follows, and those opened
// to an earlier primary are neither reused nor shared.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "lib/redis/connection.hpp"
#include "lib/redis/error.hpp"
#include "lib/redis/options.hpp"
#include "lib/redis/primary.hpp"

namespace lib::redis {

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(Options options);

  // A connection for one command, waiting for a turn at most the pool limit and the deadline.
  boost::asio::awaitable<Outcome<std::shared_ptr<Connection>>> acquire(TimePoint deadline);

  // Ends the command's hold; the last one ends the turn, and a reusable connection goes back
  // to the idle ones when the limits allow.
  void release(std::shared_ptr<Connection> connection);

  // A command on the connection failed: one that suggests_primary_lost has the primary looked
  // for again.
  void report(const Connection& connection, const CommandError& error);

  const Options& options() const { return options_; }
  // The primary followed for a sentinel-managed set; null for a URL that names the server.
  Primary* primary() const { return primary_.get(); }

 private:
  struct Waiter;
  // The loop of an executor, which keys the idle and the busy connections.
  using Loop = const boost::asio::execution_context*;
  // What a wait for a turn came to: a turn of its own, a busy connection to share, or a failure.
  struct Turn {
    std::optional<CommandError> failure;
    std::shared_ptr<Connection> joined;
  };

  boost::asio::awaitable<Turn> take_turn(Loop loop, TimePoint deadline);
  // Ends the wait of a waiter whose time limit passed before it was given a turn.
  void give_up(const std::shared_ptr<Waiter>& waiter);
  // Gives the turn to a waiter or frees it; `idle_on` is the loop where the ending turn left a
  // connection idle, if any.
  void end_turn(Loop idle_on = nullptr);

  std::shared_ptr<Connection> pop_idle(Loop loop);
  // The busy connection of the loop with the fewest commands under way; called under the lock.
  std::shared_ptr<Connection> least_busy(Loop loop) const;
  // A busy connection of the loop whose bytes wait for the loop's pass, if any; called under the
  // lock, by a coroutine of that loop, the only thread that corks and uncorks its connections.
  std::shared_ptr<Connection> corked_on(Loop loop) const;
  // Counts the turn's new connection busy, shared with the loop's waiters, and returns it.
  std::shared_ptr<Connection> hold(Loop loop, std::shared_ptr<Connection> connection);
  // Counts the connection that the caller is about to open, and returns an idle connection of
  // another loop to move or close when the new one would exceed the pool's size.
  std::shared_ptr<Connection> make_room(Loop loop);
  bool expired(const Connection& connection, TimePoint now) const;
  // Whether the connection was opened to a primary that is no longer followed.
  bool stale(const Connection& connection) const;
  // Opens a connection to the server, or to the primary followed now.
  boost::asio::awaitable<Attempt<std::shared_ptr<Connection>>> open(
      boost::asio::any_io_executor executor, TimePoint deadline);
  void replenish(const boost::asio::any_io_executor& executor);

  const Options options_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  const std::unique_ptr<Primary> primary_;

  std::mutex mutex_;
  const std::size_t turns_;
  std::size_t free_turns_;
  std::size_t replenishing_ = 0;
  std::size_t idle_count_ = 0;
  std::size_t open_ = 0;  // connections open or being opened, idle or in use
  std::unordered_map<Loop, std::deque<std::shared_ptr<Connection>>> idle_;
  std::unordered_map<Loop, std::vector<std::shared_ptr<Connection>>> busy_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace lib::redis
