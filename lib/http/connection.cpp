#include "lib/http/connection.hpp"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <exception>
#include <string_view>

#include "lib/async/write_now.hpp"
#include "lib/http/answer_framing.hpp"
#include "lib/http/describe.hpp"
#include "lib/http/framing.hpp"
#include "lib/http/next_request_read.hpp"
#include "lib/http/response_head.hpp"
#include "lib/process/logger.hpp"

namespace lib::http::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Parser = bhttp::request_parser<bhttp::string_body>;

// A buffer that grew past this for one request is given back before the connection waits for
// the next one, so that a connection that once read a large header does not keep its memory.
constexpr std::size_t kRetainedBuffer = 8 * 1024;

bool expects_continue(const Request& request) {
  return request.version() >= 11 && beast::iequals(request[bhttp::field::expect], "100-continue");
}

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

}  // namespace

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

}  // namespace lib::http::detail
