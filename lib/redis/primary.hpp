// Where the primary of a sentinel-managed set is now, for every connection that the client
// opens: found by asking the sentinels in turn and taken only when the server itself answers
// ROLE with "master", then followed through each move that a sentinel announces on its
// "+switch-master" channel or that a failure on the primary suggests. Each primary followed has
// a generation number of its own, so that connections opened to an earlier one are retired.
// The sentinels are asked on an event loop and a thread of this object's own, one discovery at
// a time and at most one every 100 ms; coroutines of any loop wait for its outcome. The
// subscription begins with the first primary found.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "lib/redis/connection.hpp"
#include "lib/redis/error.hpp"
#include "lib/redis/options.hpp"

namespace lib::redis {

// The least time between the starts of two discoveries.
inline constexpr std::chrono::milliseconds kRediscoveryInterval{100};

// Whether a command's failure suggests that its server is no longer the primary: the connection
// failed or timed out, or the server answered that it is a replica now (READONLY), is loading its
// data (LOADING) or has lost its own primary (MASTERDOWN).
bool suggests_primary_lost(const CommandError& error);

class Primary {
 public:
  struct Located {
    Options options;  // the set's options, at the primary's address
    std::uint64_t generation = 0;
  };

  // Exchanges nothing with the sentinels until the first locate() or follow(). The TLS context
  // is the one of every connection to the sentinels and the data nodes when the set's transport
  // is kTls.
  Primary(Options set, std::shared_ptr<boost::asio::ssl::context> tls);
  // Stops the discovery and the subscription, whatever they were doing.
  ~Primary();
  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;

  // The primary followed now; when there is none (at first, after a loss), waits for the
  // discovery that finds one, at most until the deadline. The failure of a discovery names the
  // sentinels and what each said.
  boost::asio::awaitable<Outcome<Located>> locate(TimePoint deadline);

  // Starts the discovery, and with its primary the subscription, without waiting for a locate().
  void follow();

  // The generation of the primary followed now, 0 while a new one is looked for.
  std::uint64_t generation() const;

  // A failure on a connection of that generation that suggests_primary_lost: unless another
  // primary is followed already, this one is dropped and a discovery starts.
  void lost(std::uint64_t generation);

  // The endpoint of the primary followed last, also while its successor is looked for; none
  // before the first is found.
  std::optional<boost::asio::ip::tcp::endpoint> endpoint() const;

  // How often the primary followed moved to another address.
  std::uint64_t moves() const;

  // How often the subscription's connection to a sentinel was opened again, after a failure or a
  // loss.
  std::uint64_t reconnects() const;

  // Told the new address at each move, on the thread of this object. Set before locate().
  void set_move_observer(std::function<void(const Address&)> observer);

 private:
  struct State;

  std::shared_ptr<State> state_;  // shared with the coroutines on the loop below
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace lib::redis
