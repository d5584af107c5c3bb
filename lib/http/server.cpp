#include "lib/http/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/intrusive/list.hpp>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/async/receive_some.hpp"
#include "lib/async/write_now.hpp"
#include "lib/core/single_writer.hpp"
#include "lib/http/answer_framing.hpp"
#include "lib/http/client_slots.hpp"
#include "lib/http/framing.hpp"
#include "lib/http/listen_address.hpp"
#include "lib/http/next_request_read.hpp"
#include "lib/http/peer.hpp"
#include "lib/http/response_head.hpp"
#include "lib/process/logger.hpp"

namespace lib::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
using Clock = std::chrono::steady_clock;
using Parser = bhttp::request_parser<bhttp::string_body>;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr Clock::time_point kNever = Clock::time_point::max();

// A buffer that grew past this for one request is given back before the connection waits for
// the next one, so that a connection that once read a large header does not keep its memory.
constexpr std::size_t kRetainedBuffer = 8 * 1024;
constexpr std::size_t kSmallestRead = 512;

std::string describe(const tcp::endpoint& endpoint) {
  const asio::ip::address& address = endpoint.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

std::string describe(std::exception_ptr fault) {
  try {
    std::rethrow_exception(std::move(fault));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

bool expects_continue(const Request& request) {
  return request.version() >= 11 && beast::iequals(request[bhttp::field::expect], "100-continue");
}

// Accept failures that pass with time (descriptor or memory exhaustion, a peer that gave up).
bool transient(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
         ec == errc::connection_aborted || ec == errc::connection_reset ||
         ec == errc::interrupted || ec == errc::protocol_error;
}

}  // namespace

namespace detail {

// What a connection is doing, which decides the time limit that applies and what happens when
// it passes.
enum class Phase { kIdle, kHeader, kBody, kHandling, kWriting };

using Hook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

struct Connection;

using ConnectionList =
    boost::intrusive::list<Connection, boost::intrusive::constant_time_size<false>>;

// Requests begun and not answered on one loop: counted by that loop alone, on a cache line of
// its own, so that counting costs the loops nothing of each other's time.
struct alignas(64) RequestCount {
  std::atomic<std::size_t> value{0};
};

// How the connections of one loop read their next requests, on a cache line of its own.
struct alignas(64) LoopReads {
  NextRequestRead next;
};

struct ServerState {
  ServerState(async::Loops& loops, Handler chain, Limits limits)
      : loops(loops),
        chain(std::move(chain)),
        limits(limits),
        slots(std::max<std::size_t>(limits.max_connections_per_client, 1),
              limits.client_ipv6_prefix),
        in_progress(loops.size()),
        reads(loops.size()),
        connections(loops.size()) {}

  async::Loops& loops;
  const Handler chain;
  const Limits limits;
  std::atomic<std::size_t> open{0};
  std::atomic<bool> closing{false};
  // Taken by the accepting loop, given back by each connection's own loop at its end.
  ClientSlots slots;
  std::atomic<std::size_t> refused_per_client{0};  // written by the accepting loop alone
  std::vector<RequestCount> in_progress;
  std::vector<LoopReads> reads;  // touched only by the thread of each loop
  // The connections of each loop, touched only by the thread of that loop.
  std::vector<ConnectionList> connections;
};

struct Listener {
  explicit Listener(asio::io_context& loop) : acceptor(loop), pause(loop.get_executor()) {}
  asio::basic_socket_acceptor<tcp, Executor> acceptor;
  Timer pause;
};

// One client connection, owned by its coroutine and, while a limit or the client is watched, by
// the handlers of those waits. Everything here runs on the connection's own loop.
struct Connection : Hook, Peer, std::enable_shared_from_this<Connection> {
  Connection(std::shared_ptr<ServerState> state, Socket socket, std::size_t loop,
             const asio::ip::address& address, bool holds_slot, Clock::time_point first_deadline)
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
    timer.async_wait([self = shared_from_this()](const error_code& ec) {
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
      error_code ignored;
      socket.cancel(ignored);
    } else {
      close();
    }
  }

  void close() {
    ended = true;
    error_code ignored;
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
  asio::awaitable<error_code> read_some() {
    const std::size_t room = read_room();
    if (room == 0) co_return bhttp::error::buffer_overflow;
    const asio::mutable_buffer space = buffer.prepare(room);
    auto [ec, n] = co_await async::async_receive_some(socket, space, kToken);
    buffer.commit(n);
    co_return ec;
  }

  // One read of what the socket holds now, without waiting: would_block when it holds nothing.
  error_code read_now() {
    const std::size_t room = read_room();
    if (room == 0) return bhttp::error::buffer_overflow;
    error_code ec;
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
      const error_code ec = read_now();
      if (!ec) continue;
      if (ec == asio::error::would_block) break;
      watching = false;
      if (ec != bhttp::error::buffer_overflow) notice_gone();
      return;
    }
    socket.async_wait(Socket::wait_read, [self = shared_from_this(),
                                          round = watch_round](const error_code& ec) {
      if (ec != asio::error::operation_aborted && self->watching && round == self->watch_round) {
        self->look();
      }
    });
  }

  // Ends the watch before the server uses the socket again.
  void stop_watching() {
    watching = false;
    error_code ignored;
    socket.cancel(ignored);
  }

  void notice_gone() {
    set_gone();
    if (gone_event) gone_event->cancel();
  }

  asio::awaitable<void> closed() override {
    // The wait holds the connection, so that its event outlives the wait.
    const std::shared_ptr<Connection> self = shared_from_this();
    if (gone()) co_return;
    if (!gone_event) gone_event.emplace(socket.get_executor(), kNever);
    co_await gone_event->async_wait(kToken);
    if (!gone()) throw boost::system::system_error(asio::error::operation_aborted);
  }

  std::shared_ptr<ServerState> state;
  Socket socket;
  Timer timer;
  beast::flat_buffer buffer;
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

}  // namespace detail

namespace {

using detail::Connection;
using detail::Phase;
using detail::ServerState;

// Feeds the buffered bytes to the parser as far as it takes them.
error_code parse_buffered(Parser& parser, beast::flat_buffer& buffer) {
  error_code ec;
  while (buffer.size() > 0 && !parser.is_done()) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) return {};
    if (ec) return ec;
    if (used == 0) break;
  }
  return {};
}

// What the server answers to a request it does not hand to the handler chain, before it closes
// the connection: the status, the reason of the status line and the body.
struct Refusal {
  bhttp::status status;
  std::string_view reason;  // empty: the status's own
  std::string_view body;    // empty: the status code and the reason
};

Refusal framing_refusal(FramingFault fault) {
  switch (fault) {
    case FramingFault::kRepeatedHost:
      break;
    case FramingFault::kUnsupportedTransferEncoding:
      return {bhttp::status::not_implemented, {}, "Unsupported transfer encoding"};
    case FramingFault::kMissingHost:
      return {bhttp::status::bad_request, "Bad Request: missing required Host header", {}};
  }
  return {bhttp::status::bad_request, {}, {}};
}

// The answer to a request that cannot be read to its end or is framed unsoundly; nothing when
// the peer went away or the server closed the connection.
std::optional<Refusal> refusal(const Connection& c, const error_code& ec) {
  if (c.ended) return std::nullopt;
  if (c.expired) return Refusal{bhttp::status::request_timeout, {}, {}};
  if (ec.category() == framing_category()) {
    return framing_refusal(static_cast<FramingFault>(ec.value()));
  }
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return std::nullopt;
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return std::nullopt;
  }
  bhttp::status status = bhttp::status::bad_request;
  if (ec == bhttp::error::header_limit) {
    status = bhttp::status::request_header_fields_too_large;
  } else if (ec == bhttp::error::body_limit) {
    status = bhttp::status::payload_too_large;
  } else if (ec == bhttp::error::buffer_overflow) {
    status = c.phase == Phase::kHeader ? bhttp::status::request_header_fields_too_large
                                       : bhttp::status::payload_too_large;
  }
  return Refusal{status, {}, {}};
}

// The part of the answer the first attempt left, written within the write limit.
template <class Buffers>
asio::awaitable<error_code> write_rest(Connection& c, const Buffers& buffers, std::size_t written) {
  c.enter(Phase::kWriting, c.state->limits.write_timeout);
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(written);
  auto [ec, ignored_size] = co_await asio::async_write(c.socket, rest, kToken);
  co_return ec;
}

// Writes the answer. The first attempt writes what the socket takes at once, in one system call;
// only what is left waits, bounded by the write limit.
asio::awaitable<error_code> write_answer(Connection& c, const Outgoing& out, bool header_only) {
  const std::string_view tail = format_answer(out, header_only, c.head);
  error_code ec;
  if (tail.empty()) {
    const asio::const_buffer buffer = asio::buffer(c.head);
    const std::size_t written = async::write_now(c.socket, buffer, ec);
    if (!ec && written < buffer.size()) ec = co_await write_rest(c, buffer, written);
  } else {
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(c.head), asio::buffer(tail)};
    const std::size_t written = async::write_now(c.socket, buffers, ec);
    if (!ec && written < c.head.size() + tail.size()) {
      ec = co_await write_rest(c, buffers, written);
    }
  }
  co_return ec;
}

asio::awaitable<void> refuse(Connection& c, const Refusal& refusal) {
  Outgoing out{Response{refusal.status, 11}};
  if (!refusal.reason.empty()) out.response.reason(refusal.reason);
  out.response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  out.response.body() = refusal.body.empty()
                            ? std::to_string(static_cast<unsigned>(refusal.status)) + " " +
                                  std::string(out.response.reason())
                            : std::string(refusal.body);
  out.added = {
      .date = http_date(), .connection = "close", .content_length = out.response.body().size()};
  c.expired = false;
  if (co_await write_answer(c, out, false)) co_return;
  error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// A parser for the next request. It stops after the header, so that the header's framing is
// checked before any of the body is read.
void new_parser(std::optional<Parser>& parser) {
  parser.emplace();
  parser->header_limit(kHeaderLimit);
  parser->body_limit(kBodyLimit);
}

// Whether the Transfer-Encoding fields of a header that the parser refused at a
// Transfer-Encoding or Content-Length field are acceptable, as far as they are known: those the
// parser read, and the one it stopped at, with which `rest` begins.
bool codings_accepted(const Parser& parser, const error_code& ec, std::string_view rest) {
  std::size_t codings = 0;
  std::string first;
  for (const auto& field : parser.get()) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    if (codings++ == 0) first = field.value();
  }
  if (ec == bhttp::error::bad_transfer_encoding) {
    if (const std::optional<SentField> field = sent_field(rest)) {
      if (codings++ == 0) first = sent_value(*field);
    }
  }
  return transfer_encoding_accepted(codings, first);
}

std::string_view buffered(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// A header that the parser refused at a Transfer-Encoding or Content-Length field, with which
// the buffer begins. On HTTP/1.1 unacceptable codings are refused as such, since the common
// servers look at the codings before the lengths; any other conflict stays the parser's. On
// HTTP/1.0 the field frames nothing, so the header is read again without it once all of it is
// here (header limits as for any header).
asio::awaitable<error_code> reread_header(Connection& c, std::optional<Parser>& parser,
                                          error_code ec, bool& limited) {
  const bhttp::request_header<>& parsed = parser->get();
  if (parsed.version() >= 11) {
    if (codings_accepted(*parser, ec, buffered(c.buffer))) co_return ec;
    co_return make_error_code(FramingFault::kUnsupportedTransferEncoding);
  }
  if (ec == bhttp::error::bad_content_length &&
      parsed.count(bhttp::field::transfer_encoding) == 0) {
    co_return ec;
  }
  std::size_t searched = 0;
  for (;;) {
    const std::string_view rest = buffered(c.buffer);
    if (const std::size_t end = rest.find("\r\n\r\n", searched); end != std::string_view::npos) {
      const std::string header = without_transfer_encoding(parsed, rest.substr(0, end + 4));
      c.buffer.consume(end + 4);
      new_parser(parser);
      parser->put(asio::buffer(header), ec);
      co_return ec;
    }
    searched = rest.size() < 3 ? 0 : rest.size() - 3;
    c.limit_header(limited);
    if (const error_code read = co_await c.read_some(); read || c.expired) co_return read;
  }
}

// Reads one request into the parser: the header within the header limit, then, once its framing
// is found sound, the body within the body limit of the header's end. The header limit of a
// connection's first request runs since the accept, that of a later one since its first byte.
asio::awaitable<error_code> read_request(Connection& c, std::optional<Parser>& parser, bool first) {
  const Limits& limits = c.state->limits;
  c.phase = Phase::kHeader;
  bool limited = first;
  error_code ec;
  for (;;) {
    c.buffer.consume(parser->put(c.buffer.data(), ec));
    if (ec != bhttp::error::need_more) break;
    c.limit_header(limited);
    if (const error_code read = co_await c.read_some(); read || c.expired) co_return read;
  }
  if (ec == bhttp::error::bad_transfer_encoding || ec == bhttp::error::bad_content_length) {
    ec = co_await reread_header(c, parser, ec, limited);
  }
  if (ec || c.expired) co_return ec;

  Request& request = parser->get();
  if (const std::optional<FramingFault> fault = framing_fault(request)) {
    co_return make_error_code(*fault);
  }
  // On HTTP/1.0 the field frames nothing and goes: the body has a Content-Length or is empty.
  const bool unframed = request.version() < 11 && parser->chunked();
  if (request.version() < 11) request.erase(bhttp::field::transfer_encoding);
  if (parser->is_done() || unframed) co_return error_code{};

  parser->eager(true);
  c.enter(Phase::kBody, limits.body_timeout);
  if (expects_continue(request) && c.buffer.size() == 0) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [write_ec, ignored_size] =
        co_await asio::async_write(c.socket, asio::buffer(kContinue), kToken);
    if (write_ec || c.expired) co_return write_ec;
  }
  for (;;) {
    if (error_code body_ec = parse_buffered(*parser, c.buffer); body_ec) co_return body_ec;
    if (parser->is_done()) co_return error_code{};
    if (error_code read = co_await c.read_some(); read || c.expired) co_return read;
  }
}

// Serves the requests of one connection in order until the peer, the protocol, a limit or the
// server ends it.
asio::awaitable<void> serve_requests(Connection& c) {
  const Limits& limits = c.state->limits;
  NextRequestRead& next_read = c.state->reads[c.loop].next;
  std::optional<Parser> parser;
  bool answered = false;
  for (;;) {
    if (c.buffer.size() == 0) {
      if (c.state->closing) co_return;
      if (c.buffer.capacity() > kRetainedBuffer) c.buffer.shrink_to_fit();
      if (answered) {
        c.enter(Phase::kIdle, limits.idle_timeout);
      } else {
        c.enter_until(Phase::kIdle, c.first_deadline);
      }
      error_code ec;
      if (answered && next_read.yield_first()) {
        co_await asio::post(asio::use_awaitable);
        if (c.ended) co_return;
        ec = c.read_now();
        next_read.yielded(!ec);
        if (ec == asio::error::would_block) ec = co_await c.read_some();
      } else {
        ec = co_await c.read_some();
      }
      if (ec || c.ended) co_return;
    }
    c.begin_request();
    new_parser(parser);
    const bool first = !answered;
    if (const error_code ec = co_await read_request(c, parser, first); ec || c.expired) {
      if (const std::optional<Refusal> refused = refusal(c, ec)) co_await refuse(c, *refused);
      co_return;
    }

    c.enter(Phase::kHandling, std::nullopt);
    const Request request = parser->release();
    Answer answer(c);
    co_await c.state->chain(request, answer);
    if (c.watching) c.stop_watching();

    // A client that has gone gets its answer, should it still read one, and nothing after it.
    const bool gone = c.gone();
    const Outgoing out = make_response(request, answer, c.state->closing || gone);
    const bool header_only = request.method() == bhttp::verb::head;
    if (co_await write_answer(c, out, header_only) || c.ended) co_return;
    c.end_request();
    answered = true;
    if (!out.keep_alive) {
      error_code ignored;
      c.socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// A fault while serving (an exception from the handler chain, or out of memory) is logged
// before the socket closes, so a peer that sees the close finds the line already written.
asio::awaitable<void> serve_connection(std::shared_ptr<Connection> c, tcp::endpoint peer) {
  c->state->connections[c->loop].push_back(*c);
  try {
    co_await serve_requests(*c);
  } catch (...) {
    process::log_line("http: panic serving " + describe(peer) + ": " +
                      describe(std::current_exception()));
  }
  c->timer.cancel();
  if (c->gone_event) c->gone_event->cancel();
  c->close();
}

asio::awaitable<void> accept_loop(std::shared_ptr<ServerState> state,
                                  std::shared_ptr<detail::Listener> listener) {
  using namespace std::chrono_literals;
  // At the connection cap the listener is looked at again after this pause; new clients wait
  // in the backlog meanwhile.
  constexpr std::chrono::milliseconds kCapPause = 10ms;
  constexpr std::chrono::milliseconds kFirstPause = 5ms;
  constexpr std::chrono::milliseconds kLongestPause = 1s;
  std::chrono::milliseconds pause = kFirstPause;
  const std::size_t cap = state->limits.max_connections;
  const std::size_t per_client = state->limits.max_connections_per_client;
  const Limit first_limit =
      state->limits.header_timeout ? state->limits.header_timeout : state->limits.idle_timeout;
  std::size_t next = 0;
  for (;;) {
    while (cap != 0 && state->open.load() >= cap && !state->closing) {
      listener->pause.expires_after(kCapPause);
      co_await listener->pause.async_wait(kToken);
    }
    if (state->closing) co_return;
    asio::io_context& loop = state->loops[next];
    auto [ec, socket] = co_await listener->acceptor.async_accept(loop.get_executor(), kToken);
    if (ec == asio::error::operation_aborted || state->closing) co_return;
    if (ec && transient(ec)) {
      listener->pause.expires_after(pause);
      co_await listener->pause.async_wait(kToken);
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    if (ec) {
      error_code ignored;
      process::fatal_stop("accept tcp " + describe(listener->acceptor.local_endpoint(ignored)) +
                          ": " + ec.message());
    }
    pause = kFirstPause;

    error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    const asio::ip::address address = unmapped(peer.address());
    const bool holds_slot = per_client != 0 && !peer_ec && !state->limits.exempt.contains(address);
    if (holds_slot && !state->slots.take(address)) {
      add_as_only_writer(state->refused_per_client, 1);
      socket.close(peer_ec);
      continue;
    }
    error_code option_ec;
    socket.set_option(tcp::no_delay(true), option_ec);
    socket.non_blocking(true, option_ec);
    ++state->open;
    auto connection = std::make_shared<Connection>(state, std::move(socket), next, address,
                                                   holds_slot, deadline_after(first_limit));
    asio::co_spawn(loop, serve_connection(std::move(connection), peer), asio::detached);
    next = (next + 1) % state->loops.size();
  }
}

// Runs fn on every loop, each with the index of its loop.
template <class F>
void on_every_loop(const std::shared_ptr<ServerState>& state, F fn) {
  for (std::size_t i = 0; i < state->loops.size(); ++i) {
    asio::post(state->loops[i], [state, i, fn] { fn(*state, i); });
  }
}

}  // namespace

Server::Server(async::Loops& loops, Handler chain, Limits limits)
    : state_(std::make_shared<ServerState>(loops, std::move(chain), limits)),
      listener_(std::make_shared<detail::Listener>(loops[0])) {}

Result<tcp::endpoint> Server::listen(std::string_view address) {
  const Result<ListenAddress> parsed = parse_listen_address(address);
  if (!parsed) return parsed.error();
  const auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    return Error{"listen tcp " + std::string(address) + ": " + std::string(step) + ": " +
                 ec.message()};
  };

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (parsed->host.empty()) {
    // Every interface: one dual-stack socket, or IPv4 alone where IPv6 is unavailable.
    endpoint = tcp::endpoint(tcp::v6(), parsed->port);
    if (listener_->acceptor.open(tcp::v6(), ec); !ec) {
      listener_->acceptor.set_option(asio::ip::v6_only(false), ec);
    } else {
      endpoint = tcp::endpoint(tcp::v4(), parsed->port);
      listener_->acceptor.open(tcp::v4(), ec);
    }
  } else {
    const Result<asio::ip::address> host = resolve_listen_host(state_->loops[0], parsed->host);
    if (!host) return host.error();
    endpoint = tcp::endpoint(*host, parsed->port);
    listener_->acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  listener_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  if (listener_->acceptor.bind(endpoint, ec); ec) {
    listener_->acceptor.close();
    return fail("bind", ec);
  }
  if (listener_->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    listener_->acceptor.close();
    return fail("listen", ec);
  }
  tcp::endpoint bound = listener_->acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname", ec);
  return bound;
}

void Server::start() {
  asio::co_spawn(state_->loops[0], accept_loop(state_, listener_), [](std::exception_ptr fault) {
    if (fault) process::fatal_stop("http: accepting failed: " + describe(std::move(fault)));
  });
}

void Server::shutdown() {
  state_->closing = true;
  // At once when called on the first loop, as the signal handling is.
  asio::dispatch(state_->loops[0], [listener = listener_] {
    error_code ignored;
    listener->acceptor.close(ignored);
    listener->pause.cancel();
  });
  on_every_loop(state_, [](ServerState& state, std::size_t loop) {
    for (Connection& c : state.connections[loop]) {
      if (c.phase == Phase::kIdle) c.close();
    }
  });
}

void Server::close_all() {
  shutdown();
  on_every_loop(state_, [](ServerState& state, std::size_t loop) {
    for (Connection& c : state.connections[loop]) c.close();
  });
}

std::size_t Server::open_connections() const { return state_->open.load(); }

std::size_t Server::requests_in_progress() const {
  std::size_t total = 0;
  for (const detail::RequestCount& count : state_->in_progress) {
    total += count.value.load(std::memory_order_relaxed);
  }
  return total;
}

std::size_t Server::refused_per_client() const {
  return state_->refused_per_client.load(std::memory_order_relaxed);
}

bool Server::drained() const { return state_->closing && state_->open.load() == 0; }

}  // namespace lib::http
