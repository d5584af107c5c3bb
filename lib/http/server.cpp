#include "lib/http/server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <ctime>
#include <exception>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/async/io.hpp"
#include "lib/process/logger.hpp"

namespace lib::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Socket = asio::basic_stream_socket<tcp, asio::strand<asio::io_context::executor_type>>;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

struct ListenAddress {
  std::string host;  // empty: every interface
  unsigned short port = 0;
};

Error address_error(std::string_view address, std::string_view reason) {
  return Error{"listen tcp: address " + std::string(address) + ": " + std::string(reason)};
}

Result<ListenAddress> parse_listen_address(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return address_error(address, "missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return address_error(address, "missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return address_error(address, "too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) {
    return address_error(address, "unexpected bracket in address");
  }
  if (port.empty()) return address_error(address, "missing port in address");
  unsigned long value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9' || value > 65535) return address_error(address, "invalid port");
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > 65535) return address_error(address, "invalid port");
  return ListenAddress{std::string(host), static_cast<unsigned short>(value)};
}

// A literal address as it is; a host name resolved to its first IPv4 address, or its first
// address when it has none.
Result<asio::ip::address> resolve_host(asio::io_context& io, const std::string& host) {
  boost::system::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) return literal;
  tcp::resolver resolver(io);
  const tcp::resolver::results_type results = resolver.resolve(host, "", ec);
  if (ec) return Error{"listen tcp: lookup " + host + ": " + ec.message()};
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint().address();
  }
  if (results.empty()) return Error{"listen tcp: lookup " + host + ": no such host"};
  return results.begin()->endpoint().address();
}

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

// The "Date" header value, formatted once per second and thread.
const std::string& http_date() {
  thread_local std::time_t formatted_second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != formatted_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    text.assign(buffer, n);
    formatted_second = now;
  }
  return text;
}

bool expects_continue(const Request& request) {
  return request.version() >= 11 && beast::iequals(request[bhttp::field::expect], "100-continue");
}

bool body_allowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

// The answer to a request the parser refused; nothing when the peer just went away.
std::optional<bhttp::status> refusal_status(const boost::system::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return std::nullopt;
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return std::nullopt;
  }
  if (ec == bhttp::error::header_limit) return bhttp::status::request_header_fields_too_large;
  if (ec == bhttp::error::body_limit) return bhttp::status::payload_too_large;
  return bhttp::status::bad_request;
}

asio::awaitable<void> refuse(Socket& socket, bhttp::status status) {
  bhttp::response<bhttp::string_body> response{status, 11};
  response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response.set(bhttp::field::date, http_date());
  response.keep_alive(false);
  response.body() = std::to_string(static_cast<unsigned>(status)) + " " +
                    std::string(bhttp::obsolete_reason(status));
  response.prepare_payload();
  co_await bhttp::async_write(socket, response, kToken);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

bhttp::response<bhttp::string_body> make_response(const Request& request, Answer& answer) {
  const auto status = static_cast<unsigned>(answer.status());
  bhttp::response<bhttp::string_body> response{std::piecewise_construct,
                                               std::make_tuple(answer.release_body()),
                                               std::make_tuple(answer.release_header())};
  response.result(status);
  response.version(request.version());
  if (response.find(bhttp::field::date) == response.end()) {
    response.set(bhttp::field::date, http_date());
  }
  const bool handler_closes = bhttp::token_list{response[bhttp::field::connection]}.exists("close");
  response.keep_alive(request.keep_alive() && !handler_closes);
  if (body_allowed(status)) {
    response.content_length(response.body().size());
  } else {
    response.body().clear();
  }
  return response;
}

// Serves the requests of one connection in order until the peer or the protocol ends it.
asio::awaitable<void> serve_requests(Socket& socket, const Handler& chain) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    auto [ec, ignored_size] = co_await bhttp::async_read_header(socket, buffer, parser, kToken);
    if (!ec && !parser.is_done()) {
      if (expects_continue(parser.get())) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        std::tie(ec, ignored_size) =
            co_await asio::async_write(socket, asio::buffer(kContinue), kToken);
      }
      if (!ec) {
        std::tie(ec, ignored_size) = co_await bhttp::async_read(socket, buffer, parser, kToken);
      }
    }
    if (ec) {
      if (const auto status = refusal_status(ec)) co_await refuse(socket, *status);
      co_return;
    }

    const Request request = parser.release();
    Answer answer;
    co_await chain(request, answer);

    bhttp::response<bhttp::string_body> response = make_response(request, answer);
    if (request.method() == bhttp::verb::head) {
      bhttp::response_serializer<bhttp::string_body> serializer{response};
      std::tie(ec, ignored_size) = co_await bhttp::async_write_header(socket, serializer, kToken);
    } else {
      std::tie(ec, ignored_size) = co_await bhttp::async_write(socket, response, kToken);
    }
    if (ec) co_return;
    if (!response.keep_alive()) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

// A fault while serving (an exception from the handler chain, or out of memory) is logged
// before the socket closes with the coroutine, so a peer that sees the close finds the line
// already written.
asio::awaitable<void> serve_connection(Socket socket, tcp::endpoint peer,
                                       std::shared_ptr<const Handler> chain) {
  try {
    co_await serve_requests(socket, *chain);
  } catch (...) {
    process::log_line("http: panic serving " + describe(peer) + ": " +
                      describe(std::current_exception()));
  }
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

Server::Server(asio::io_context& io, Handler chain)
    : io_(io), chain_(std::make_shared<const Handler>(std::move(chain))), acceptor_(io) {}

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
    if (acceptor_.open(tcp::v6(), ec); !ec) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
    } else {
      endpoint = tcp::endpoint(tcp::v4(), parsed->port);
      acceptor_.open(tcp::v4(), ec);
    }
  } else {
    const Result<asio::ip::address> host = resolve_host(io_, parsed->host);
    if (!host) return host.error();
    endpoint = tcp::endpoint(*host, parsed->port);
    acceptor_.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  if (acceptor_.bind(endpoint, ec); ec) {
    acceptor_.close();
    return fail("bind", ec);
  }
  if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) {
    acceptor_.close();
    return fail("listen", ec);
  }
  tcp::endpoint bound = acceptor_.local_endpoint(ec);
  if (ec) return fail("getsockname", ec);
  return bound;
}

asio::awaitable<void> Server::accept_loop() {
  using namespace std::chrono_literals;
  constexpr std::chrono::milliseconds kFirstPause = 5ms;
  constexpr std::chrono::milliseconds kLongestPause = 1s;
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), kToken);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec && transient(ec)) {
      asio::steady_timer timer(io_, pause);
      co_await timer.async_wait(kToken);
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    if (ec) {
      failure_ = Error{"accept tcp " + describe(acceptor_.local_endpoint()) + ": " + ec.message()};
      io_.stop();
      co_return;
    }
    pause = kFirstPause;

    boost::system::error_code option_ec;
    socket.set_option(tcp::no_delay(true), option_ec);
    const tcp::endpoint peer = socket.remote_endpoint(option_ec);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(std::move(socket), peer, chain_), asio::detached);
  }
}

Status Server::run(unsigned threads) {
  asio::co_spawn(io_, accept_loop(), [this](std::exception_ptr fault) {
    if (fault) {
      failure_ = Error{"http: accepting failed: " + describe(std::move(fault))};
      io_.stop();
    }
  });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([this] { io_.run(); });
  io_.run();
  for (std::thread& worker : workers) worker.join();
  if (failure_) return *failure_;
  return {};
}

Status serve(std::string_view listen_address, Handler chain, unsigned threads) {
  Server server(async::main_context(), std::move(chain));
  const Result<tcp::endpoint> bound = server.listen(listen_address);
  if (!bound) return bound.error();
  return server.run(threads);
}

}  // namespace lib::http
