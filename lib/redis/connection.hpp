// One connection to a Redis server over TCP, TLS or a Unix socket: dialing, the handshake
// (protocol, credentials, database, name) and one command at a time, each step bounded by the
// client's limits and the caller's deadline. A connection whose exchange was cut short is
// marked broken and must not be used again. A connection lives on the event loop of the
// executor it was opened on, which one thread runs: its socket and its watchdog take no strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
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

  // Sends one command and reads its reply; an error reply is a reply, not a failure.
  boost::asio::awaitable<Attempt<Reply>> execute(std::vector<std::string> args, TimePoint deadline);

  // The executor the connection was opened on; its socket belongs to that executor's loop.
  boost::asio::any_io_executor executor() const { return executor_; }

  // This idle connection's transport, and whatever it has read beyond its last reply, moved to a
  // new connection on `executor`'s loop: cheaper than closing it and dialling there. Null for a
  // TLS connection, whose session cannot leave its stream, and when the move fails; either way
  // this connection is broken afterwards. Its own loop must not use it meanwhile.
  std::shared_ptr<Connection> moved_to(const boost::asio::any_io_executor& executor);

  // Read only by the holder of the connection, between exchanges.
  bool broken() const { return broken_; }
  TimePoint created() const { return created_; }
  TimePoint idle_since = Clock::now();

 private:
  using Tcp = boost::asio::ip::tcp::socket;
  using Tls = boost::asio::ssl::stream<Tcp>;
  using Unix = boost::asio::local::stream_protocol::socket;

  boost::asio::awaitable<std::optional<CommandError>> connect(TimePoint deadline);
  boost::asio::awaitable<std::optional<CommandError>> dial_tcp(Tcp& socket);
  boost::asio::awaitable<std::optional<CommandError>> handshake(TimePoint deadline);
  boost::asio::awaitable<Attempt<Reply>> round_trip(const std::vector<std::string>& args,
                                                    TimePoint deadline);

  // The watchdog closes the transport when a limit passes, which ends the pending operation.
  void arm(Limit limit, TimePoint deadline);
  void disarm();
  CommandError limit_error(std::string_view what) const;
  void close_transport();
  Tcp& tcp_layer();

  boost::asio::any_io_executor executor_;
  const Options options_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::variant<Tcp, Tls, Unix> stream_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer timer_;
  std::uint64_t generation_ = 0;
  bool fired_ = false;
  bool deadline_first_ = false;
  bool broken_ = false;
  TimePoint created_ = Clock::now();
  std::string out_;
  ReplyReader replies_;
};

}  // namespace lib::redis
