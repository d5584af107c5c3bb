// One client connection of the server: the phase it is in and the time limit of that phase, its
// reads into a bounded buffer, and the watch of the client while the handler chain runs.
// serve_connection runs it on its own loop, from the accept to the close: it reads each request,
// hands it to the chain, writes the answer, and refuses a request it cannot read soundly.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/intrusive/list_hook.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/async/receive_some.hpp"
#include "lib/core/duration.hpp"
#include "lib/core/single_writer.hpp"
#include "lib/http/limits.hpp"
#include "lib/http/peer.hpp"
#include "lib/http/server_state.hpp"

namespace lib::http::detail {

using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using Clock = std::chrono::steady_clock;
using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, Executor>;

inline constexpr auto kToken = boost::asio::as_tuple(boost::asio::use_awaitable);
inline constexpr Clock::time_point kNever = Clock::time_point::max();

inline constexpr std::size_t kSmallestRead = 512;

// What a connection is doing, which decides the time limit that applies and what happens when
// it passes.
enum class Phase { kIdle, kHeader, kBody, kHandling, kWriting };

using Hook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// One client connection, owned by its coroutine and, while a limit or the client is watched, by
// the handlers of those waits. Everything here runs on the connection's own loop. The members
// are defined here, in the class, because the read loop calls them for every request and is
// meant to inline them.
struct Connection : Hook, Peer, std::enable_shared_from_this<Connection> {
  Connection(std::shared_ptr<ServerState> state, Socket socket, std::size_t loop,
             const boost::asio::ip::address& address, bool holds_slot,
             Clock::time_point first_deadline)
      : Peer(address),
        state(std::move(state)),
        socket(std::move(socket)),
        timer(this->socket.get_executor()),
        buffer(kReadBufferLimit),
        loop(loop),
        first_deadline(first_deadline),
        holds_slot(holds_slot) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() override {
    end_request();
    if (holds_slot) state->slots.give_back(address());
    --state->open;
  }

  // Enters a phase with its time limit. The timer is moved only when the new deadline comes
  // before the one it waits for; a later deadline is picked up when the timer fires, so that a
  // request served at once costs no timer operation at all.
  void enter(Phase next, Limit limit) { enter_until(next, deadline_after(limit)); }

  void enter_until(Phase next, Clock::time_point until) {
    phase = next;
    deadline = until;
    if (deadline < armed) arm();
  }

  // Starts the header limit of a request that needs another read for its header, unless it runs
  // already (`limited`), as the first request's does from the accept.
  void limit_header(bool& limited) {
    if (limited) return;
    enter(Phase::kHeader, state->limits.header_timeout);
    limited = true;
  }

  void arm() {
    armed = deadline;
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->on_timer();
    });
  }

  void on_timer() {
    armed = kNever;
    if (deadline == kNever) return;
    if (Clock::now() < deadline) {
      arm();
      return;
    }
    if (phase == Phase::kHeader || phase == Phase::kBody) {
      // The pending read ends and the coroutine answers 408 on the still open socket.
      expired = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    } else {
      close();
    }
  }

  void close() {
    ended = true;
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  void begin_request() {
    if (answering) return;
    answering = true;
    add_as_only_writer(state->in_progress[loop].value, 1);
  }

  void end_request() {
    if (!answering) return;
    answering = false;
    subtract_as_only_writer(state->in_progress[loop].value, 1);
  }

  // The room for one read: what the buffer has free, at least kSmallestRead, within its limit.
  // None when the buffer is full: what the parser still needs does not fit within the limit.
  std::size_t read_room() const {
    const std::size_t size = buffer.size();
    if (size >= buffer.max_size()) return 0;
    return std::min(std::max(kSmallestRead, buffer.capacity() - size), buffer.max_size() - size);
  }

  // One read into the buffer, waiting for the socket when it holds nothing; buffer_overflow
  // when the buffer is full. A read that follows one that emptied the socket (as the read after
  // an answer nearly always does) waits without a system call until the socket reports data.
  boost::asio::awaitable<boost::system::error_code> read_some() {
    const std::size_t room = read_room();
    if (room == 0) co_return boost::beast::http::error::buffer_overflow;
    const boost::asio::mutable_buffer space = buffer.prepare(room);
    auto [ec, n] = co_await async::async_receive_some(socket, space, kToken);
    buffer.commit(n);
    co_return ec;
  }

  // One read of what the socket holds now, without waiting: would_block when it holds nothing.
  boost::system::error_code read_now() {
    const std::size_t room = read_room();
    if (room == 0) return boost::beast::http::error::buffer_overflow;
    boost::system::error_code ec;
    buffer.commit(socket.read_some(buffer.prepare(room), ec));
    return ec;
  }

  // Watching the client while the handler chain runs. Waits of earlier watches may still come
  // back after a later watch began; each wait carries the round of the watch it serves.
  void watch() override {
    if (phase != Phase::kHandling || watching || ended || gone()) return;
    watching = true;
    ++watch_round;
    look();
  }

  // Reads what the socket holds now, then waits for more while the watch lasts.
  void look() {
    for (;;) {
      const boost::system::error_code ec = read_now();
      if (!ec) continue;
      if (ec == boost::asio::error::would_block) break;
      watching = false;
      if (ec != boost::beast::http::error::buffer_overflow) notice_gone();
      return;
    }
    socket.async_wait(Socket::wait_read, [self = shared_from_this(), round = watch_round](
                                             const boost::system::error_code& ec) {
      if (ec != boost::asio::error::operation_aborted && self->watching &&
          round == self->watch_round) {
        self->look();
      }
    });
  }

  // Ends the watch before the server uses the socket again.
  void stop_watching() {
    watching = false;
    boost::system::error_code ignored;
    socket.cancel(ignored);
  }

  void notice_gone() {
    set_gone();
    if (gone_event) gone_event->cancel();
  }

  boost::asio::awaitable<void> closed() override {
    // The wait holds the connection, so that its event outlives the wait.
    const std::shared_ptr<Connection> self = shared_from_this();
    if (gone()) co_return;
    if (!gone_event) gone_event.emplace(socket.get_executor(), kNever);
    co_await gone_event->async_wait(kToken);
    if (!gone()) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

  std::shared_ptr<ServerState> state;
  Socket socket;
  Timer timer;
  boost::beast::flat_buffer buffer;
  std::string head;  // the head of the answer being written
  const std::size_t loop;
  // The header limit of the first request, counted from the accept.
  const Clock::time_point first_deadline;
  const bool holds_slot;  // one of its client's slots under the per-client cap
  Phase phase = Phase::kIdle;
  Clock::time_point deadline = kNever;
  Clock::time_point armed = kNever;
  // Its waits are ended when the client has gone, and when the connection ends.
  std::optional<Timer> gone_event;
  unsigned watch_round = 0;
  bool expired = false;    // the header or body limit passed
  bool ended = false;      // closed by a limit or by the server
  bool answering = false;  // a request has begun and is not answered yet
  bool watching = false;   // the client is watched while the handler chain runs
};

// Serves the connection's requests until the peer, the protocol, a limit or the server ends it,
// then closes it; meanwhile it is listed among its loop's connections, for the shutdown.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<Connection> c,
                                              boost::asio::ip::tcp::endpoint peer);

}  // namespace lib::http::detail
