/*
 * Delivers one body per call over HTTP and reports the outcome as a value. post compresses the
 * body if asked, spawns post_within on the sender's own loop and runs that loop until the work is
 * done. post_within races post_once against a timer; post_once resolves, connects, does the TLS
 * handshake where needed and leaves the request and its answer to exchange. Network errors come
 * back as a Delivery with status 0 and the step that failed, while an HTTP answer is passed on
 * with its status, which the caller has to judge.
 */
#include "lib/trace/otlp_sender.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <variant>

#include "lib/core/quote.hpp"
#include "lib/trace/gzip.hpp"

namespace lib::trace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes an awaited call return its error code as the first tuple element instead of throwing, so
// that each step can name itself in the Delivery.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
// An answer's body is read only to end the exchange; collectors answer with a few bytes.
constexpr std::size_t kLongestAnswer = 64 * 1024;

// Takes the header's form in whole seconds, such as "120". The number must fill the whole value,
// so an HTTP date, trailing text or a negative count gives none.
std::optional<std::chrono::seconds> retry_after_of(std::string_view value) {
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || end != value.data() + value.size() || seconds < 0) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace

Result<Endpoint> parse_endpoint(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error::InvalidArgument(quote(url) + " is not a URL");
  Endpoint endpoint;
  const std::string_view scheme = parsed->scheme();
  if (scheme == "https") {
    endpoint.tls = true;
  } else if (scheme != "http") {
    return Error::InvalidArgument(quote(url) + " is not an http:// or https:// URL");
  }
  endpoint.host = std::string(parsed->encoded_host());
  // An IPv6 literal is kept without its brackets, "[::1]" as "::1", since the resolver and the
  // certificate check want the bare address; request_of puts them back.
  if (endpoint.host.size() > 2 && endpoint.host.front() == '[' && endpoint.host.back() == ']') {
    endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
  }
  if (endpoint.host.empty()) return Error::InvalidArgument(quote(url) + " names no host");
  endpoint.port = parsed->has_port() ? std::string(parsed->port()) : (endpoint.tls ? "443" : "80");
  endpoint.target = std::string(parsed->encoded_path());
  if (endpoint.target.empty()) endpoint.target = "/";
  if (parsed->has_query()) endpoint.target += "?" + std::string(parsed->encoded_query());
  return endpoint;
}

// Defined here so that the header needs no Boost. tls is empty for a plain http endpoint, and
// post_once chooses its path by that.
struct OtlpSender::State {
  SenderOptions options;
  asio::io_context loop;
  std::optional<asio::ssl::context> tls;
};

namespace {

bhttp::request<bhttp::string_body> request_of(const SenderOptions& options, std::string body) {
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, options.endpoint.target, 11};
  const bool default_port = options.endpoint.port == (options.endpoint.tls ? "443" : "80");
  const bool v6 = options.endpoint.host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + options.endpoint.host + "]" : options.endpoint.host;
  // The port is named only when it is not the scheme's default: host ::1 with port 4318 over http
  // gives "[::1]:4318".
  request.set(bhttp::field::host, default_port ? host : host + ":" + options.endpoint.port);
  request.set(bhttp::field::content_type, options.content_type);
  request.set(bhttp::field::user_agent, "account-service-otlp-exporter");
  // set replaces a field of the same name, so a configured header overrides those above, and the
  // last of several duplicates wins.
  for (const auto& [name, value] : options.headers) request.set(name, value);
  if (options.gzip) request.set(bhttp::field::content_encoding, "gzip");
  request.body() = std::move(body);
  // Sets Content-Length from the body, so it must come after the body is in place.
  request.prepare_payload();
  return request;
}

// Works on a plain or a TLS stream alike. The caller must keep the stream and the request alive
// until it finishes, as both are held by reference.
template <class Stream>
asio::awaitable<Delivery> exchange(Stream& stream, bhttp::request<bhttp::string_body>& request) {
  auto [write_ec, written] = co_await bhttp::async_write(stream, request, kToken);
  if (write_ec) co_return Delivery{0, "write: " + write_ec.message(), std::nullopt};
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kLongestAnswer);
  auto [read_ec, read] = co_await bhttp::async_read(stream, buffer, parser, kToken);
  if (read_ec) co_return Delivery{0, "read: " + read_ec.message(), std::nullopt};
  const auto& response = parser.get();
  Delivery delivery{static_cast<int>(response.result_int()), {}, std::nullopt};
  if (const auto found = response.find(bhttp::field::retry_after); found != response.end()) {
    delivery.retry_after = retry_after_of(found->value());
  }
  co_return delivery;
}

asio::awaitable<Delivery> post_once(OtlpSender::State& state, std::string body) {
  const SenderOptions& options = state.options;
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(options.endpoint.host, options.endpoint.port, kToken);
  if (resolve_ec) co_return Delivery{0, "resolve: " + resolve_ec.message(), std::nullopt};
  // Kept in this coroutine's frame so that it outlives the writes and reads in exchange.
  bhttp::request<bhttp::string_body> request = request_of(options, std::move(body));
  if (!state.tls) {
    beast::tcp_stream stream(executor);
    auto [connect_ec, connected] = co_await stream.async_connect(endpoints, kToken);
    if (connect_ec) co_return Delivery{0, "connect: " + connect_ec.message(), std::nullopt};
    Delivery delivery = co_await exchange(stream, request);
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return delivery;
  }
  beast::ssl_stream<beast::tcp_stream> stream(executor, *state.tls);
  auto [connect_ec, connected] =
      co_await beast::get_lowest_layer(stream).async_connect(endpoints, kToken);
  if (connect_ec) co_return Delivery{0, "connect: " + connect_ec.message(), std::nullopt};
  // Must precede the handshake, whose first message carries the name so that a server with several
  // certificates can pick one.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), options.endpoint.host.c_str())) {
    co_return Delivery{0, "tls: cannot name the server", std::nullopt};
  }
  // verify_peer in create has the chain checked; this adds that the certificate is for the
  // configured host.
  stream.set_verify_callback(asio::ssl::host_name_verification(options.endpoint.host));
  auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kToken);
  if (handshake_ec) co_return Delivery{0, "tls: " + handshake_ec.message(), std::nullopt};
  co_return co_await exchange(stream, request);
}

asio::awaitable<Delivery> post_within(OtlpSender::State& state, std::string body,
                                      std::chrono::milliseconds within) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, within);
  asio::awaitable<Delivery> posted = post_once(state, std::move(body));
  asio::awaitable<std::tuple<error_code>> expired = timer.async_wait(kToken);
  // Named rather than a temporary inside the co_await (CONTRIBUTING.md, "Arguments of awaited
  // calls").
  asio::awaitable<std::variant<Delivery, std::tuple<error_code>>> race =
      std::move(posted) || std::move(expired);
  // The || operator cancels the side that did not finish first. Since kToken keeps network errors
  // from throwing, a failed post also ends the race at once instead of waiting for the timer.
  std::variant<Delivery, std::tuple<error_code>> first = co_await std::move(race);
  if (Delivery* delivery = std::get_if<Delivery>(&first)) co_return std::move(*delivery);
  co_return Delivery{0, "timed out", std::nullopt};
}

}  // namespace

Result<std::unique_ptr<OtlpSender>> OtlpSender::create(SenderOptions options) {
  auto state = std::make_unique<State>();
  if (options.endpoint.tls) {
    state->tls.emplace(asio::ssl::context::tls_client);
    asio::ssl::context& tls = *state->tls;
    error_code ec;
    tls.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                        asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                    ec);
    tls.set_verify_mode(asio::ssl::verify_peer, ec);
    if (options.certificate_file.empty()) {
      tls.set_default_verify_paths(ec);
    } else {
      tls.load_verify_file(options.certificate_file, ec);
    }
    if (ec) {
      return Error::IOError("cannot read the CA certificates" +
                            (options.certificate_file.empty()
                                 ? std::string()
                                 : " of \"" + options.certificate_file + "\"") +
                            ": " + ec.message());
    }
  }
  // Moved only now, as the branch above still reads the options.
  state->options = std::move(options);
  return std::unique_ptr<OtlpSender>(new OtlpSender(std::move(state)));
}

OtlpSender::OtlpSender(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defaulted here because unique_ptr needs the complete State to delete it.
OtlpSender::~OtlpSender() = default;

// Blocks the calling thread until the exchange ends. Calls on one sender must not overlap, because
// they share the loop, and restart may not be called while another run is in progress.
Delivery OtlpSender::post(std::string_view body, std::chrono::milliseconds within) {
  std::string payload(body);
  if (state_->options.gzip) {
    Result<std::string> packed = gzip(payload);
    if (!packed) return Delivery{0, packed.error().message, std::nullopt};
    payload = std::move(*packed);
  }
  Delivery delivery{0, "not sent", std::nullopt};
  // run leaves the loop stopped when it has no work left, so without restart a second post would
  // return "not sent" at once.
  state_->loop.restart();
  asio::co_spawn(state_->loop, post_within(*state_, std::move(payload), within),
                 [&delivery](std::exception_ptr fault, Delivery done) {
                   if (fault) {
                     delivery = Delivery{0, "internal failure", std::nullopt};
                   } else {
                     delivery = std::move(done);
                   }
                 });
  state_->loop.run();
  return delivery;
}

}  // namespace lib::trace
