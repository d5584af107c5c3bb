// One connection to a Redis server over TCP, TLS or a Unix socket: dialing, the handshake
// (protocol, credentials, database, name) and the commands of its loop's coroutines, pipelined:
// each goes out behind the ones before it and takes the reply in its place among the server's
// answers. Every step is bounded by the client's limits and the caller's deadline. A connection
// whose exchange was cut short is marked broken and must not be used again. A connection lives
// on the event loop of the executor it was opened on, which one thread runs: its socket, its
// queue of commands and its watchdogs take no strand.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/redis/error.hpp"
#include "lib/redis/options.hpp"
#include "lib/redis/reply.hpp"
#include "lib/redis/resp.hpp"

namespace lib::redis {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
inline constexpr TimePoint kNoDeadline = TimePoint::max();

// A result that can cross co_spawn, which needs default-constructible values.
template <class T>
struct Attempt {
  std::optional<T> value;
  CommandError error;

  Outcome<T> outcome() && {
    if (value) return std::move(*value);
    return std::move(error);
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
  struct Private {};

 public:
  Connection(Private, boost::asio::any_io_executor executor, const Options& options,
             std::shared_ptr<boost::asio::ssl::context> tls);

  // Dials and runs the handshake; the deadline bounds both, on top of the client's limits.
  static boost::asio::awaitable<Attempt<std::shared_ptr<Connection>>> open(
      boost::asio::any_io_executor executor, const Options& options,
      std::shared_ptr<boost::asio::ssl::context> tls, TimePoint deadline);

  // Sends one command and reads its reply; an error reply is a reply, not a failure. Coroutines
  // of the connection's loop may run commands on it at once. A caller whose limit passes while
  // an earlier command's reply is awaited stops waiting and leaves the connection open: its own
  // reply is read and dropped in its turn.
  boost::asio::awaitable<Attempt<Reply>> execute(std::vector<std::string> args, TimePoint deadline);

  // A subscriber's side of the connection: a command whose answers come as messages (SUBSCRIBE,
  // and PING once subscribed) is sent without waiting for a reply of its own, and receive()
  // reads what the server sends, reply or push, one frame at a time. Only the deadline bounds
  // the wait, since silence is normal there; when it passes, the connection is closed. Neither
  // mixes with execute() on one connection.
  boost::asio::awaitable<std::optional<CommandError>> send_only(std::vector<std::string> args,
                                                                TimePoint deadline);
  boost::asio::awaitable<Attempt<Reply>> receive(TimePoint deadline);

  // The executor the connection was opened on; its socket belongs to that executor's loop.
  boost::asio::any_io_executor executor() const { return executor_; }

  // This idle connection's transport, and whatever it has read beyond its last reply, moved to a
  // new connection on `executor`'s loop: cheaper than closing it and dialling there. Null for a
  // TLS connection, whose session cannot leave its stream, and when the move fails; either way
  // this connection is broken afterwards. Its own loop must not use it meanwhile.
  std::shared_ptr<Connection> moved_to(const boost::asio::any_io_executor& executor);

  // The address a TCP connection reached; none for a Unix socket or a closed connection.
  std::optional<boost::asio::ip::tcp::endpoint> peer() const;

  // Read only on the connection's loop.
  bool broken() const { return broken_; }
  // Whether a command's bytes wait for the loop's pass before they go out; a command started
  // meanwhile on the connection goes out with them.
  bool corked() const { return corked_; }
  TimePoint created() const { return created_; }
  TimePoint idle_since = Clock::now();
  // The coroutines that hold the connection for a command; the pool keeps it under its lock.
  std::size_t users = 0;
  // Which primary of a sentinel-managed set the connection was opened to (see primary.hpp); the
  // pool retires it once another one is followed.
  std::uint64_t generation = 0;

 private:
  using Tcp = boost::asio::ip::tcp::socket;
  using Tls = boost::asio::ssl::stream<Tcp>;
  using Unix = boost::asio::local::stream_protocol::socket;
  struct Pending;

  // Closes the transport when a limit passes, which ends the operation it watches.
  struct Watchdog {
    explicit Watchdog(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    std::uint64_t generation = 0;
    bool fired = false;
    bool deadline_first = false;
  };

  boost::asio::awaitable<std::optional<CommandError>> connect(TimePoint deadline);
  boost::asio::awaitable<std::optional<CommandError>> dial_tcp(Tcp& socket);
  boost::asio::awaitable<std::optional<CommandError>> handshake(TimePoint deadline);
  boost::asio::awaitable<Attempt<Reply>> round_trip(const std::vector<std::string>& args,
                                                    TimePoint deadline);
  // Writes out_, and whatever other commands queue meanwhile, to the end.
  boost::asio::awaitable<std::optional<CommandError>> send(TimePoint deadline);
  // Waits until the command's reply is read by another coroutine, or until the reading falls to
  // it, or until its limit passes.
  boost::asio::awaitable<void> wait(const std::shared_ptr<Pending>& pending, TimePoint deadline);
  // Reads replies, handing each to its command, until the one of `mine` is in.
  boost::asio::awaitable<void> read_replies(const std::shared_ptr<Pending>& mine,
                                            TimePoint deadline);
  // The reading goes to the first command still waiting for its reply.
  void hand_over();
  void wake(Pending& pending);
  // Closes the connection; every command on it that still waits ends with `error`.
  void fail_all(const CommandError& error);

  void arm(Watchdog& watchdog, Limit limit, TimePoint deadline);
  void disarm(Watchdog& watchdog);
  CommandError limit_error(const Watchdog& watchdog, std::string_view what) const;
  void close_transport();
  // Room for one read from the socket, taken on the first read and kept: one coroutine reads at
  // a time, and a buffer in its frame would make every read allocate the frame on the heap.
  boost::asio::mutable_buffer read_space();
  Tcp& tcp_layer();
  const Tcp& tcp_layer() const;

  boost::asio::any_io_executor executor_;
  const Options options_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::variant<Tcp, Tls, Unix> stream_;
  boost::asio::ip::tcp::resolver resolver_;
  Watchdog read_watch_;  // dialling, the handshake and reading replies
  Watchdog write_watch_;
  bool broken_ = false;
  TimePoint created_ = Clock::now();
  std::string out_;     // the bytes being written
  std::string queued_;  // commands that go out after them
  bool writing_ = false;
  bool corked_ = false;
  // The commands sent, in the order of their replies, and whether a coroutine reads them.
  std::deque<std::shared_ptr<Pending>> pending_;
  bool reading_ = false;
  ReplyReader replies_;
  static constexpr std::size_t kReadChunk = 16 * 1024;
  std::unique_ptr<std::array<char, kReadChunk>> read_chunk_;
};

}  // namespace lib::redis
