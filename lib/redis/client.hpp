// The asynchronous Redis client: commands from any number of coroutines, on any number of event
// loops, share a pool of connections, each used only on the loop that opened it; failed
// exchanges are retried with a growing pause. For a sentinel-managed set the commands go to the
// primary that the sentinels name, followed through its moves. Failures are values
// (CommandError), never exceptions.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/async/blocking.hpp"
#include "lib/core/operation_observer.hpp"
#include "lib/core/operation_report.hpp"
#include "lib/redis/error.hpp"
#include "lib/redis/options.hpp"
#include "lib/redis/reply.hpp"

namespace lib::redis {

class Pool;

class Client {
 public:
  // Exchanges nothing with the server: connections open when commands need them, on the
  // executor of the coroutine that sends the command. Connections kept idle belong to their
  // loops, so the client must be destroyed before any loop it was used on.
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Any command. An error reply is a kServer failure; a null reply is a reply of type kNull.
  boost::asio::awaitable<Outcome<Reply>> command(std::vector<std::string> args,
                                                 std::optional<lib::async::Deadline> deadline = {});

  // The server's answer to PING, normally "PONG".
  boost::asio::awaitable<Outcome<std::string>> ping(
      std::optional<lib::async::Deadline> deadline = {});

  // The value under key; a missing key is the kNil failure "redis: nil".
  boost::asio::awaitable<Outcome<std::string>> get(
      std::string key, std::optional<lib::async::Deadline> deadline = {});

  const Options& options() const;

  // Told each command's name as sent (upper case), its duration with every retry, and whether
  // it failed; a missing key ("redis: nil") is no failure. Set before commands are sent.
  void set_observer(OperationObserver observer);

  // Told each command's name and the kind of its failure, as the observer is.
  void set_reporter(OperationReporter reporter);

  // For a sentinel-managed set: the endpoint of the primary followed last, also while its
  // successor is looked for; none before the first is found, or for a URL that names the server.
  std::optional<boost::asio::ip::tcp::endpoint> primary_endpoint() const;

  // How often the primary followed moved to another address; 0 for a URL that names the server.
  std::uint64_t failovers() const;

  // For a sentinel-managed set: starts looking for the primary, and the subscription to the
  // sentinels' announcements with it, before any command; nothing for a URL that names the server.
  void follow_primary();

  // How often the subscription's connection to a sentinel was opened again; 0 for a URL that
  // names the server.
  std::uint64_t sentinel_reconnects() const;

  // Told the new primary's address at each move, on a thread of the client's own. Set before
  // commands are sent.
  void set_failover_observer(std::function<void(const Address&)> observer);

 private:
  std::shared_ptr<Pool> pool_;
  OperationObserver observer_;
  OperationReporter reporter_;
};

}  // namespace lib::redis
