/*
 * Opens a connection to the server and carries commands and their replies over it. open() builds
 * the object, dials under one limit, then greets the server through the same round_trip() that
 * later serves execute(). Each round trip queues a Pending entry, adds its bytes to a shared
 * write, then either reads replies itself or sleeps while another coroutine reads for it; the
 * reader's role passes along the queue. The entries in pending_ must stand in the order their
 * bytes are sent, since replies are matched by position alone. Timers end an operation by closing
 * the transport, so the code looks at their fired flag before the operation's own error.
 */
#include "lib/redis/connection.hpp"

#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <sstream>
#include <string_view>
#include <type_traits>

#include "lib/async/resumption.hpp"
#include "lib/async/write_now.hpp"
#include "lib/redis/resp.hpp"

namespace lib::redis {

namespace asio = boost::asio;
using asio::use_awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// With this token an awaited operation returns its error code as a value instead of throwing, so a
// failure can be weighed against the watchdog's flag.
constexpr auto kTuple = asio::as_tuple(use_awaitable);

// The first letter is lowered because the text follows a prefix: "Connection refused" ends up as
// "connect: connection refused". The cast to unsigned char matters, since tolower is undefined for
// negative values.
std::string describe(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

CommandError network(std::string message) {
  return CommandError{CommandError::Kind::kNetwork, std::move(message), std::nullopt};
}

CommandError deadline_exceeded() {
  return CommandError{CommandError::Kind::kDeadline, "redis: deadline exceeded", std::nullopt};
}

// A client limit passed: "dial", "write" or "read".
CommandError timed_out(std::string_view what) {
  return CommandError{CommandError::Kind::kTimeout, "redis: " + std::string(what) + " timeout",
                      std::nullopt};
}

// The earlier of now plus the limit and the deadline: a limit of 3 s with a deadline 10 s away
// gives now + 3 s, with one 2 s away it gives the deadline itself. Callers compare the result with
// the deadline to learn which bound won.
TimePoint limit_point(Limit limit, TimePoint deadline) {
  if (!limit) return deadline;
  const TimePoint now = Clock::now();
  // A limit reaching past the last time the clock can hold would overflow when added to now, so it
  // counts as no limit.
  if (*limit >= std::chrono::duration_cast<std::chrono::nanoseconds>(kNoDeadline - now)) {
    return deadline;
  }
  return std::min(deadline, now + std::chrono::duration_cast<Clock::duration>(*limit));
}

}  // namespace

// The options are copied, so the caller's may go away. The stream starts as plain TCP because the
// variant needs some alternative, and is replaced before anything uses it. For the TLS transport
// the context must not be null.
Connection::Connection(Private, asio::any_io_executor executor, const Options& options,
                       std::shared_ptr<asio::ssl::context> tls)
    : executor_(std::move(executor)),
      options_(options),
      tls_(std::move(tls)),
      stream_(std::in_place_type<Tcp>, executor_),
      resolver_(executor_),
      read_watch_(executor_),
      write_watch_(executor_) {
  if (options_.transport == Transport::kTls) {
    stream_.emplace<Tls>(executor_, *tls_);
  } else if (options_.transport == Transport::kUnix) {
    stream_.emplace<Unix>(executor_);
  }
}

// The connection is returned after both steps succeed; otherwise the transport is closed at once
// and the attempt carries the error with no value.
asio::awaitable<Attempt<std::shared_ptr<Connection>>> Connection::open(
    asio::any_io_executor executor, const Options& options, std::shared_ptr<asio::ssl::context> tls,
    TimePoint deadline) {
  auto connection = std::make_shared<Connection>(Private{}, executor, options, std::move(tls));
  std::optional<CommandError> failure = co_await connection->connect(deadline);
  if (!failure) failure = co_await connection->handshake(deadline);
  Attempt<std::shared_ptr<Connection>> attempt;
  if (failure) {
    connection->close_transport();
    attempt.error = std::move(*failure);
  } else {
    attempt.value = std::move(connection);
  }
  co_return attempt;
}

std::shared_ptr<Connection> Connection::moved_to(const asio::any_io_executor& executor) {
  // Set before the first return, so that this object is marked broken whichever way the move ends.
  broken_ = true;
  if (std::holds_alternative<Tls>(stream_)) return nullptr;
  auto moved = std::make_shared<Connection>(Private{}, executor, options_, tls_);
  error_code ec;
  const auto move_socket = [&ec](auto& from, auto& to, const auto& protocol) {
    // After release() no object owns the descriptor until assign() succeeds, which is why a failed
    // assign() has to close it by hand. If a later step fails, the new socket owns it and closes
    // it when the new connection is destroyed.
    const int descriptor = from.release(ec);
    if (ec) return;
    to.assign(protocol, descriptor, ec);
    if (ec) {
      ::close(descriptor);
      return;
    }
    to.non_blocking(true, ec);
  };
  if (auto* unix_socket = std::get_if<Unix>(&stream_)) {
    move_socket(*unix_socket, std::get<Unix>(moved->stream_), asio::local::stream_protocol());
  } else {
    Tcp& socket = std::get<Tcp>(stream_);
    // assign() has to be told whether the socket is IPv4 or IPv6, which its local endpoint
    // reveals. On a closed socket this call fails and the move ends with null.
    const tcp::endpoint local = socket.local_endpoint(ec);
    if (!ec) move_socket(socket, std::get<Tcp>(moved->stream_), local.protocol());
  }
  if (ec) return nullptr;
  // Age, idle time and generation carry over, so the moved connection does not pass for a newly
  // opened one.
  moved->created_ = created_;
  moved->idle_since = idle_since;
  moved->generation = generation;
  moved->replies_ = std::move(replies_);
  moved->read_chunk_ = std::move(read_chunk_);
  // Commands whose callers stopped waiting: their replies still come first.
  moved->pending_ = std::move(pending_);
  return moved;
}

asio::awaitable<Attempt<Reply>> Connection::execute(std::vector<std::string> args,
                                                    TimePoint deadline) {
  // The frame owns the connection, so nothing the exchange uses goes away while it waits.
  const std::shared_ptr<Connection> self = shared_from_this();
  co_return co_await self->round_trip(args, deadline);
}

// Starts a new watch and forgets whether the last one fired. With no limit and no deadline no
// timer runs. The handler holds the connection, which keeps the watchdog it refers to alive.
void Connection::arm(Watchdog& watchdog, Limit limit, TimePoint deadline) {
  watchdog.fired = false;
  ++watchdog.generation;
  const TimePoint until = limit_point(limit, deadline);
  // True also when there is no limit, or when the limit ends beyond the deadline; the error is
  // then the caller's deadline rather than a client timeout.
  watchdog.deadline_first = until == deadline;
  if (until == kNoDeadline) return;
  watchdog.timer.expires_at(until);
  watchdog.timer.async_wait(
      [self = shared_from_this(), &watchdog, generation = watchdog.generation](error_code ec) {
        // Cancelling a timer does not call back a handler that is already queued with success. The
        // changed generation makes such a late handler do nothing, instead of closing a connection
        // whose operation has finished.
        if (ec || generation != watchdog.generation) return;
        watchdog.fired = true;
        self->close_transport();
      });
}

// Leaves the fired flag as it is, because send() and others look at it after disarming.
void Connection::disarm(Watchdog& watchdog) {
  ++watchdog.generation;
  watchdog.timer.cancel();
}

CommandError Connection::limit_error(const Watchdog& watchdog, std::string_view what) const {
  return watchdog.deadline_first ? deadline_exceeded() : timed_out(what);
}

// For TLS this is the socket beneath the session. A Unix stream would make std::get throw, so
// callers rule that out first.
Connection::Tcp& Connection::tcp_layer() {
  if (auto* tls = std::get_if<Tls>(&stream_)) return tls->next_layer();
  return std::get<Tcp>(stream_);
}

const Connection::Tcp& Connection::tcp_layer() const {
  if (const auto* tls = std::get_if<Tls>(&stream_)) return tls->next_layer();
  return std::get<Tcp>(stream_);
}

std::optional<tcp::endpoint> Connection::peer() const {
  if (std::holds_alternative<Unix>(stream_)) return std::nullopt;
  error_code ec;
  const tcp::endpoint endpoint = tcp_layer().remote_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint;
}

// Closing the socket does not end a name lookup, so the resolver is cancelled as well. A TLS
// stream loses its TCP socket without a shutdown exchange, so nothing here waits.
void Connection::close_transport() {
  error_code ignored;
  resolver_.cancel();
  if (auto* unix_socket = std::get_if<Unix>(&stream_)) {
    unix_socket->close(ignored);
  } else {
    tcp_layer().close(ignored);
  }
}

// Tries the addresses in turn and reports the failure of the last one. They share the single watch
// armed by connect(): with a 5 s limit, a first address that takes 4 s to fail leaves 1 s for the
// next.
asio::awaitable<std::optional<CommandError>> Connection::dial_tcp(Tcp& socket) {
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  // A literal address needs no lookup; the error code here merely tells a name from an address.
  const asio::ip::address literal = asio::ip::make_address(options_.host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, options_.port);
  } else {
    auto [resolve_ec, results] =
        co_await resolver_.async_resolve(options_.host, std::to_string(options_.port), kTuple);
    if (read_watch_.fired) co_return limit_error(read_watch_, "dial");
    if (resolve_ec) {
      co_return network("dial tcp: lookup " + options_.host + ": " + describe(resolve_ec));
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  CommandError last = network("dial tcp " + options_.host + ": no address");
  for (const tcp::endpoint& endpoint : endpoints) {
    auto [connect_ec] = co_await socket.async_connect(endpoint, kTuple);
    // Has to come before the next attempt: the watchdog has closed the socket, and another
    // async_connect would open it again with no timer running.
    if (read_watch_.fired) co_return limit_error(read_watch_, "dial");
    if (!connect_ec) {
      // Without this option the system may hold back a small command until earlier data is
      // acknowledged. In non-blocking mode a direct socket call that would have to wait returns an
      // error instead. Failures of either setting are ignored.
      socket.set_option(tcp::no_delay(true), ec);
      socket.non_blocking(true, ec);
      co_return std::nullopt;
    }
    // Closing lets the next async_connect open the socket afresh, for an address of the other IP
    // version if need be.
    socket.close(ec);
    last = network("dial tcp " + endpoint_text(endpoint) + ": connect: " + describe(connect_ec));
    last.refused_at.reset();
    if (connect_ec == asio::error::connection_refused) last.refused_at = endpoint;
  }
  co_return last;
}

// One watch spans the lookup, the connection attempts and the TLS handshake, so the dial limit
// bounds their sum and not each step.
asio::awaitable<std::optional<CommandError>> Connection::connect(TimePoint deadline) {
  if (Clock::now() >= deadline) co_return limit_error(read_watch_, "dial");
  arm(read_watch_, options_.dial_timeout, deadline);
  std::optional<CommandError> failure;
  if (auto* unix_socket = std::get_if<Unix>(&stream_)) {
    auto [ec] = co_await unix_socket->async_connect(
        asio::local::stream_protocol::endpoint(options_.socket_path), kTuple);
    if (read_watch_.fired) {
      failure = limit_error(read_watch_, "dial");
    } else if (ec) {
      failure = network("dial unix " + options_.socket_path + ": connect: " + describe(ec));
    } else {
      unix_socket->non_blocking(true, ec);
    }
  } else {
    failure = co_await dial_tcp(tcp_layer());
    if (!failure) {
      if (auto* tls = std::get_if<Tls>(&stream_)) {
        error_code not_literal;
        asio::ip::make_address(options_.host, not_literal);
        // Host names go out for name-based virtual hosting; addresses may not be sent.
        if (not_literal) SSL_set_tlsext_host_name(tls->native_handle(), options_.host.c_str());
        tls->set_verify_mode(asio::ssl::verify_peer);
        // OpenSSL checks the name, or the address, in the certificate and says which failed.
        const bool checks_host = SSL_set1_host(tls->native_handle(), options_.host.c_str()) == 1;
        auto [handshake_ec] =
            checks_host ? co_await tls->async_handshake(asio::ssl::stream_base::client, kTuple)
                        : std::tuple<error_code>(asio::error::invalid_argument);
        if (!checks_host) {
          failure = network("tls: cannot check the host name " + options_.host);
        } else if (read_watch_.fired) {
          failure = limit_error(read_watch_, "dial");
        } else if (handshake_ec) {
          // The handshake's error code says little about a rejected certificate, so OpenSSL's
          // verification result is added to the message when it is not X509_V_OK.
          const long verified = SSL_get_verify_result(tls->native_handle());
          const std::string why = verified == X509_V_OK
                                      ? ""
                                      : std::string(": ") + X509_verify_cert_error_string(verified);
          failure =
              network("tls: handshake with " + options_.host + ": " + describe(handshake_ec) + why);
        }
      }
    }
  }
  disarm(read_watch_);
  co_return failure;
}

// Runs commands one at a time through round_trip(), each with its own read limit under the common
// deadline. A transport failure at any step ends it; an error reply to HELLO leads to the older
// commands, while one to a later command is returned as a kServer failure.
asio::awaitable<std::optional<CommandError>> Connection::handshake(TimePoint deadline) {
  // Turns an attempt into a failure or nothing: a missing reply passes on its error, and an error
  // reply becomes a kServer failure with the server's text.
  const auto server_error = [](const Attempt<Reply>& attempt) -> std::optional<CommandError> {
    if (!attempt.value) return attempt.error;
    if (attempt.value->type == Reply::Type::kError) {
      return CommandError{CommandError::Kind::kServer, attempt.value->text, std::nullopt};
    }
    return std::nullopt;
  };

  // With protocol 3, a password, no user name and a client name, the command is HELLO 3 AUTH
  // default, the password, then SETNAME and the name.
  std::vector<std::string> hello{"HELLO", std::to_string(options_.protocol)};
  if (!options_.password.empty()) {
    hello.insert(hello.end(), {"AUTH", options_.username.empty() ? "default" : options_.username,
                               options_.password});
  }
  if (!options_.client_name.empty()) hello.insert(hello.end(), {"SETNAME", options_.client_name});
  Attempt<Reply> greeted = co_await round_trip(hello, deadline);
  if (!greeted.value) co_return greeted.error;

  // Servers without HELLO (or refusing the protocol) get the older commands one by one.
  if (greeted.value->type == Reply::Type::kError) {
    if (!options_.password.empty()) {
      std::vector<std::string> auth{"AUTH"};
      if (!options_.username.empty()) auth.push_back(options_.username);
      auth.push_back(options_.password);
      if (auto failure = server_error(co_await round_trip(auth, deadline))) co_return failure;
    }
  }
  // HELLO has no argument for the database, so SELECT is needed whether or not HELLO was accepted.
  // A new connection starts in database 0, which needs no command.
  if (options_.db > 0) {
    // Named vectors (CONTRIBUTING.md, "Arguments of awaited calls").
    std::vector<std::string> select{"SELECT"};
    select.push_back(std::to_string(options_.db));
    if (auto failure = server_error(co_await round_trip(select, deadline))) co_return failure;
  }
  if (greeted.value->type == Reply::Type::kError && !options_.client_name.empty()) {
    std::vector<std::string> setname{"CLIENT", "SETNAME"};
    setname.push_back(options_.client_name);
    if (auto failure = server_error(co_await round_trip(setname, deadline))) co_return failure;
  }
  co_return std::nullopt;
}

// A command sent on the connection and not yet matched with its reply.
struct Connection::Pending {
  // At most one of these two is set when the caller wakes. If neither is, the caller was woken to
  // take over the reading.
  std::optional<Reply> reply;
  std::optional<CommandError> error;
  // The caller, while it waits for another coroutine to read its reply or to hand it the reading.
  std::unique_ptr<lib::async::Resumption> resume;

  // Done while still in the queue: its caller stopped waiting, and the reply is read and dropped
  // in its turn.
  bool done() const { return reply || error; }
};

// Example: A finds the connection free, corks it and posts; B and C run meanwhile and append to
// out_, then sleep in wait(). A sends three commands in one write, reads until its own reply is in
// and hands the reading to B, unless B's reply was already read.
asio::awaitable<Attempt<Reply>> Connection::round_trip(const std::vector<std::string>& args,
                                                       TimePoint deadline) {
  Attempt<Reply> attempt;
  if (broken_) {
    attempt.error = network("redis: connection is closed");
    co_return attempt;
  }
  // Checked before the command is queued, so a late caller leaves neither bytes nor a place in the
  // queue behind.
  if (Clock::now() >= deadline) {
    attempt.error = deadline_exceeded();
    co_return attempt;
  }
  const auto mine = std::make_shared<Pending>();
  // Queued in the same uninterrupted step that encodes the bytes below, which keeps the queue and
  // the byte stream in the same order.
  pending_.push_back(mine);
  if (corked_) {
    // The command that corked the connection sends these bytes with its own.
    encode_command(out_, args);
  } else if (writing_) {
    // The coroutine writing now sends these bytes after its own.
    encode_command(queued_, args);
  } else {
    out_.clear();
    encode_command(out_, args);
    // The bytes wait until the loop has run the handlers that are ready: the commands those
    // start on this connection meanwhile go out in the same write, and their replies mostly
    // come back in one read.
    corked_ = true;
    co_await asio::post(executor_, use_awaitable);
    corked_ = false;
    // While this coroutine was posted, a reader may have failed the connection. fail_all() has
    // then already put an error in this command's entry, and there is nothing left to write.
    if (!broken_) {
      if (std::optional<CommandError> failure = co_await send(deadline)) fail_all(*failure);
    }
  }
  // A command that joined a corked connection leaves the reading to the one that corked it,
  // whose reply comes before its own.
  if (!mine->done() && (reading_ || corked_)) co_await wait(mine, deadline);
  // Not done after the wait: the reading came round to this command.
  if (!mine->done()) co_await read_replies(mine, deadline);
  if (mine->reply) {
    attempt.value = std::move(*mine->reply);
  } else {
    attempt.error = std::move(*mine->error);
  }
  co_return attempt;
}

asio::awaitable<std::optional<CommandError>> Connection::send(TimePoint deadline) {
  // Only what the socket does not take at once waits, within the write limit; a TLS stream
  // writes through its session, so all of it waits there.
  error_code ec;
  // Example: with 100 bytes in out_ and 60 taken here, the loop below waits for the remaining 40.
  // When everything is taken at once, the loop is skipped and no timer is armed.
  std::size_t sent = std::visit(
      [this, &ec](auto& stream) -> std::size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(stream)>, Tls>) {
          return 0;
        } else {
          return lib::async::write_now(stream, asio::buffer(out_), ec);
        }
      },
      stream_);
  // From here until the loop ends out_ must not change, since the pending write points into it;
  // commands that arrive go to queued_.
  writing_ = true;
  while (!ec && sent < out_.size()) {
    arm(write_watch_, options_.write_timeout, deadline);
    const asio::const_buffer rest = asio::buffer(out_) + sent;
    auto [write_ec, written] = co_await std::visit(
        [&rest](auto& stream) { return asio::async_write(stream, rest, kTuple); }, stream_);
    disarm(write_watch_);
    ec = write_ec;
    sent = out_.size();
    if (!ec && !queued_.empty()) {
      // Commands queued during the write go out next.
      out_.swap(queued_);
      queued_.clear();
      // Each refill starts a new round with a fresh write limit, still under the deadline of the
      // coroutine that writes.
      sent = 0;
    }
  }
  writing_ = false;
  // The watchdog's close makes the write fail too, so the flag is looked at first to report the
  // limit and not the aborted write.
  if (write_watch_.fired) co_return limit_error(write_watch_, "write");
  if (ec) co_return network("redis: write: " + describe(ec));
  co_return std::nullopt;
}

// Stores the coroutine's continuation in the entry and sleeps. Either wake() or the timer below
// takes it out, whichever comes first. The entry stays in pending_ after a timeout, so later
// replies keep their places.
asio::awaitable<void> Connection::wait(const std::shared_ptr<Pending>& pending,
                                       TimePoint deadline) {
  const TimePoint until = limit_point(options_.read_timeout, deadline);
  asio::steady_timer limit(executor_);
  // Named rather than a temporary inside the co_await (CONTRIBUTING.md, "Arguments of awaited
  // calls").
  auto suspend = [this, pending, limit = &limit, until, deadline](auto handler) {
    pending->resume =
        std::make_unique<lib::async::ResumptionOf<decltype(handler)>>(std::move(handler));
    if (until == kNoDeadline) return;
    limit->expires_at(until);
    limit->async_wait(
        [self = shared_from_this(), pending, late = until == deadline](error_code ec) {
          // An empty resume means the command was already woken, perhaps to take over the reading,
          // so a timer that expires late must not set an error.
          if (ec || !pending->resume) return;
          pending->error = late ? deadline_exceeded() : timed_out("read");
          self->wake(*pending);
        });
  };
  co_await asio::async_initiate<decltype(use_awaitable), void()>(std::move(suspend), use_awaitable);
  limit.cancel();
}

// The caller becomes the connection's one reader. Buffered replies are used up before the socket
// is read, since one read may bring several. Leaving by any path passes the role on through
// hand_over().
asio::awaitable<void> Connection::read_replies(const std::shared_ptr<Pending>& mine,
                                               TimePoint deadline) {
  reading_ = true;
  if (Clock::now() >= deadline) {
    // The caller's time ran out while the reading came round to it.
    mine->error = deadline_exceeded();
    hand_over();
    co_return;
  }
  arm(read_watch_, options_.read_timeout, deadline);
  const asio::mutable_buffer chunk = read_space();
  while (!mine->done()) {
    ParseResult parsed = replies_.next();
    if (parsed.status == ParseResult::Status::kComplete) {
      // Out-of-band messages are not replies to a command.
      if (parsed.reply.type == Reply::Type::kPush) continue;
      // The queue cannot be empty here: the entry of `mine` stays in it until its reply is taken
      // or the connection fails, and either one ends the loop.
      const std::shared_ptr<Pending> first = std::move(pending_.front());
      pending_.pop_front();
      if (first->done()) continue;  // abandoned by its caller
      first->reply = std::move(parsed.reply);
      wake(*first);
      continue;
    }
    if (parsed.status == ParseResult::Status::kMalformed) {
      // Its bytes can no longer be trusted to line up.
      fail_all(CommandError{CommandError::Kind::kProtocol,
                            "redis: protocol error: " + parsed.problem, std::nullopt});
      break;
    }
    auto [read_ec, n] = co_await std::visit(
        [&chunk](auto& stream) { return stream.async_read_some(chunk, kTuple); }, stream_);
    if (read_watch_.fired) {
      // A read limit holds for every command on the connection; this caller's own deadline
      // does not, and the others may go on elsewhere.
      const CommandError own = limit_error(read_watch_, "read");
      fail_all(read_watch_.deadline_first ? network("redis: connection is closed") : own);
      // Replaces the error that fail_all() has just stored, so this caller learns of its own
      // deadline while the others see a closed connection.
      mine->error = own;
      break;
    }
    if (read_ec) {
      fail_all(network("redis: read: " + describe(read_ec)));
      break;
    }
    replies_.feed(std::string_view(static_cast<const char*>(chunk.data()), n));
  }
  disarm(read_watch_);
  hand_over();
}

// Adds no entry to pending_, since no reply will be matched to the command. Success means the
// bytes were written or, while another write is under way, merely queued behind it; a later write
// failure is then reported to the coroutine that writes.
asio::awaitable<std::optional<CommandError>> Connection::send_only(std::vector<std::string> args,
                                                                   TimePoint deadline) {
  const std::shared_ptr<Connection> self = shared_from_this();
  if (broken_) co_return network("redis: connection is closed");
  if (writing_) {
    encode_command(queued_, args);
    co_return std::nullopt;
  }
  out_.clear();
  encode_command(out_, args);
  std::optional<CommandError> failure = co_await send(deadline);
  if (failure) fail_all(*failure);
  co_return failure;
}

asio::awaitable<Attempt<Reply>> Connection::receive(TimePoint deadline) {
  const std::shared_ptr<Connection> self = shared_from_this();
  Attempt<Reply> attempt;
  if (broken_) {
    attempt.error = network("redis: connection is closed");
    co_return attempt;
  }
  // With an empty limit the deadline alone counts, so a watch that fires yields the deadline
  // error. With kNoDeadline the wait has no end of its own.
  arm(read_watch_, Limit(), deadline);
  const asio::mutable_buffer chunk = read_space();
  while (true) {
    // Frames left over from an earlier read are returned first, one per call, without touching the
    // socket.
    ParseResult parsed = replies_.next();
    if (parsed.status == ParseResult::Status::kComplete) {
      attempt.value = std::move(parsed.reply);
      break;
    }
    if (parsed.status == ParseResult::Status::kMalformed) {
      attempt.error = CommandError{CommandError::Kind::kProtocol,
                                   "redis: protocol error: " + parsed.problem, std::nullopt};
      break;
    }
    auto [read_ec, n] = co_await std::visit(
        [&chunk](auto& stream) { return stream.async_read_some(chunk, kTuple); }, stream_);
    if (read_watch_.fired) {
      attempt.error = limit_error(read_watch_, "read");
      break;
    }
    if (read_ec) {
      attempt.error = network("redis: read: " + describe(read_ec));
      break;
    }
    replies_.feed(std::string_view(static_cast<const char*>(chunk.data()), n));
  }
  disarm(read_watch_);
  // Any failure ends the connection, the deadline included, because the watchdog has then closed
  // the socket.
  if (!attempt.value) {
    broken_ = true;
    close_transport();
  }
  co_return attempt;
}

asio::mutable_buffer Connection::read_space() {
  if (!read_chunk_) read_chunk_ = std::make_unique<std::array<char, kReadChunk>>();
  return asio::buffer(*read_chunk_);
}

// Example: with A abandoned and B and C asleep, A is skipped and B is woken to read, while C
// sleeps on until B reads its reply or hands over in turn. With an empty queue the role simply
// lapses.
void Connection::hand_over() {
  reading_ = false;
  for (const std::shared_ptr<Pending>& pending : pending_) {
    if (pending->done()) continue;  // abandoned by its caller
    // A command still being written reads when it gets there, since no one else does.
    if (pending->resume) {
      // Set before B actually runs, because wake() merely posts it; a command that starts in
      // between then waits instead of becoming a second reader.
      reading_ = true;
      wake(*pending);
    }
    return;
  }
}

// Moving the continuation out makes a second wake do nothing. Posting it, rather than calling it
// here, keeps the woken coroutine from running in the middle of the caller's loop over the queue.
void Connection::wake(Pending& pending) {
  if (!pending.resume) return;
  asio::post(executor_, [resume = std::move(pending.resume)] { (*resume)(); });
}

void Connection::fail_all(const CommandError& error) {
  broken_ = true;
  close_transport();
  // The queue is taken away before anyone is woken, so a reader that ends afterwards finds nobody
  // to hand the reading to.
  const std::deque<std::shared_ptr<Pending>> failed = std::move(pending_);
  pending_.clear();
  for (const std::shared_ptr<Pending>& pending : failed) {
    // Entries that already timed out keep their own error, as their callers have been woken with
    // it.
    if (pending->done()) continue;
    pending->error = error;
    wake(*pending);
  }
}

}  // namespace lib::redis
