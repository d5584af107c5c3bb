/*
 * Drives the HTTP server through real loopback sockets and checks the bytes, the order of answers
 * and the moment a connection ends. A RunningServer serves test_chain on a thread of its own,
 * while the test thread talks to it through blocking Client objects; the request target picks the
 * handler behaviour under test. Handlers report back through the atomics in Watched, and the
 * server through its counters, which tests poll with eventually() because the two sides run
 * concurrently. Many tests depend on real time: their limits, sleeps and handler durations are
 * chosen relative to each other, so changing one usually means checking the others.
 */
#include "lib/http/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>

#include "lib/http/peer.hpp"
#include "lib/http/trusted_proxies.hpp"
#include "lib/process/streams.hpp"

namespace lib::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using Response = bhttp::response<bhttp::string_body>;
using namespace std::chrono_literals;

// Must stay well above the 200ms write and idle limits of HandlingTimeIsNotWritingTime, and long
// enough for the shutdown test to act while the handler still runs.
constexpr std::chrono::milliseconds kSlowHandler = 600ms;
// Tests send data or half-close 100ms after a request, so the handler must still be running then;
// 400ms leaves about 300ms of margin.
constexpr std::chrono::milliseconds kBriefWatch = 400ms;
// Far longer than the 2s within which a watching handler is expected to return, so a return in
// that time can only come from the client's close and not from the timer.
constexpr std::chrono::milliseconds kLongWatch = 20s;
// Has to exceed what the socket buffers of both ends take in, or the write to a client that does
// not read would finish instead of stalling.
constexpr std::size_t kBigBody = 32 * 1024 * 1024;

// What the watching handlers saw, for the tests to look at.
struct Watched {
  // Atomics, because handlers write them on the server's loops while the test thread reads them.
  std::atomic<int> returned{0};         // handlers that returned
  std::atomic<int> saw_close{0};        // of them, those whose client closed before their time
  std::atomic<bool> gone_after{false};  // gone() of the last one, read as it returned
};

// Watches the client for the time at most; answers "gone" when the client closed first,
// otherwise "stayed".
asio::awaitable<void> watch_client(Answer& w, std::chrono::milliseconds time, Watched& watched) {
  using namespace asio::experimental::awaitable_operators;
  // The watch is requested before the wait on closed() begins. A handler that skips this call, as
  // "/unwatched" does, sees gone() stay false even after its client half-closes.
  w.peer().watch();
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  // An awaitable is lazy: neither this wait nor the one on the next line starts until the race is
  // awaited. The timer's deadline already runs from its construction, though.
  asio::awaitable<void> expiry = timer.async_wait(asio::use_awaitable);
  asio::awaitable<void> client_close = w.peer().closed();
  // The race finishes with whichever wait completes first, cancels the other and resumes only when
  // that one has ended too, so no operation still uses the local timer when this coroutine
  // returns.
  asio::awaitable<std::variant<std::monostate, std::monostate>> first =
      std::move(expiry) || std::move(client_close);
  const std::variant<std::monostate, std::monostate> outcome = co_await std::move(first);
  // The index follows the operand order of the race: 0 is the timer, 1 the client's close.
  // Swapping the operands would swap "gone" and "stayed".
  const bool closed = outcome.index() == 1;
  (void)w.write(closed ? "gone" : "stayed");
  // The counter of returned handlers is raised last, so a test that has seen it change can rely on
  // the other two values already belonging to that handler.
  watched.gone_after = w.peer().gone();
  if (closed) ++watched.saw_close;
  ++watched.returned;
}

// The handlers the tests talk to, chosen by the request target.
Handler test_chain(Channel& release, Watched& watched) {
  // The captures live in the closure and not in the coroutine frame, so the handler object must
  // outlive every suspended call. The channel and the Watched it refers to must also outlive the
  // server; RunningServer ensures this by member order.
  return [&release, &watched](const Request& r, Answer& w) -> asio::awaitable<void> {
    const std::string_view target = r.target();
    if (target == "/watch") {
      co_await watch_client(w, kLongWatch, watched);
    } else if (target == "/watch-briefly") {
      co_await watch_client(w, kBriefWatch, watched);
    } else if (target == "/unwatched") {
      // Runs as long as a brief watch but without asking for one, to show that watching is opted
      // into per request.
      asio::steady_timer timer(co_await asio::this_coro::executor, kBriefWatch);
      co_await timer.async_wait(asio::use_awaitable);
      (void)w.write(w.peer().gone() ? "gone" : "unwatched");
    } else if (target == "/peer") {
      (void)w.write(w.peer().address().to_string());
    } else if (target == "/hello") {
      // The body is echoed after "hello ", so "abc" gives 9 bytes and an empty body gives 6; the
      // tests compare Content-Length with these numbers.
      w.header().set(bhttp::field::content_type, "text/plain");
      (void)w.write("hello ");
      (void)w.write(r.body());
    } else if (target == "/twice") {
      // The first status fixes the answer's head: 201 and X-First are sent, while X-Late and the
      // 500 set afterwards have no effect except a log line. Body writes still add up, to "ab".
      w.header().set("X-First", "1");
      w.write_status(201);
      w.header().set("X-Late", "1");
      w.write_status(500);
      (void)w.write("a");
      (void)w.write("b");
    } else if (target == "/throw") {
      (void)w.write("never sent");
      // The text written just before is dropped with the answer: the client sees its connection
      // close without a single byte.
      throw std::runtime_error("boom");
    } else if (target == "/wait") {
      // Suspends without blocking the loop until "/release" sends. The error code sent is empty,
      // so the wait ends normally instead of throwing.
      co_await release.async_receive(asio::use_awaitable);
    } else if (target == "/release") {
      // Does not wait for a receiver. The channel has room for one message, so a release that
      // overtakes its "/wait" request is kept for it, and the two requests may arrive in either
      // order.
      release.try_send(boost::system::error_code{});
    } else if (target == "/slow") {
      asio::steady_timer timer(co_await asio::this_coro::executor, kSlowHandler);
      co_await timer.async_wait(asio::use_awaitable);
      (void)w.write("slow");
    } else if (target == "/big") {
      (void)w.write(std::string(kBigBody, 'x'));
    }
    // An unknown target falls through to here with nothing written;
    // CompletesTheAnswerAHandlerBuilt uses that through "/nothing".
    co_return;
  };
}

// A server with the test chain on two loops, served until the test ends.
class RunningServer {
 public:
  // Port 0 in the default address lets the system pick a free port, which is why the real one is
  // read from the bound endpoint. The order is listen, start, then run. A failed listen throws
  // before the thread exists, so nothing is left to join.
  explicit RunningServer(std::string_view address = "127.0.0.1:0", Limits limits = {})
      : server_(loops_, test_chain(release_, watched_), limits) {
    const Result<tcp::endpoint> bound = server_.listen(address);
    if (!bound) throw std::runtime_error(bound.error().message);
    port_ = bound->port();
    server_.start();
    // The loops get a thread of their own because the test thread blocks in the client's
    // synchronous calls.
    thread_ = std::thread([this] { loops_.run(); });
  }
  // Stopping the loops makes run() return, without which the join would wait forever. Joining
  // before the members go means no handler is running while they are destroyed.
  ~RunningServer() {
    loops_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }
  Server& server() { return server_; }
  async::Loops& loops() { return loops_; }
  Watched& watched() { return watched_; }

 private:
  // The order of these members matters. The channel is built on the first loop, and the server on
  // the loops, the channel and the watched state; destruction runs in reverse, so the server goes
  // before what its handlers refer to.
  async::Loops loops_{2};
  Channel release_{loops_[0], 1};
  Watched watched_;
  Server server_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// A blocking client whose buffer outlives each read: bytes that arrive behind one response stay
// there for the next receive(). Every method that reads the socket directly therefore has to
// account for the buffer first, or it would miss data already taken in.
class Client {
 public:
  explicit Client(unsigned short port, std::string_view host = "127.0.0.1") {
    // Throws when the connection is refused, which the shutdown test relies on. Success only means
    // that the system completed the handshake; the server may not have accepted the connection
    // yet.
    socket_.connect(tcp::endpoint(asio::ip::make_address(host), port));
  }
  void send(std::string_view raw) { asio::write(socket_, asio::buffer(raw)); }
  // Sends as much as the server takes before it closes the connection.
  void send_until_refused(std::string_view raw) {
    // With an error code the write does not throw when the server closes halfway, which is an
    // expected outcome for the callers.
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(raw), ec);
  }
  // Whether nothing has arrived after the time.
  bool silent_for(std::chrono::milliseconds time) {
    std::this_thread::sleep_for(time);
    // Both places must be empty: the buffer holds bytes already read, available() counts those
    // still in the socket. Neither check blocks.
    return buffer_.size() == 0 && socket_.available() == 0;
  }
  // Every byte until the server closes, however it closes.
  std::size_t drain() {
    // Starts from the bytes an earlier receive() left over. A read that fails returns 0, so the
    // last pass of the loop adds nothing.
    std::size_t total = buffer_.size();
    buffer_.clear();
    std::array<char, 64 * 1024> chunk;
    boost::system::error_code ec;
    while (!ec) total += socket_.read_some(asio::buffer(chunk), ec);
    return total;
  }
  template <class Body = bhttp::string_body>
  bhttp::response<Body> receive(bool head = false) {
    bhttp::response_parser<Body> parser;
    // An answer to HEAD announces a length without sending that body. Unless the parser is told to
    // skip it, it would wait for those bytes or swallow the next response.
    parser.skip(head);
    // May read past the end of this response; the surplus stays in the buffer. Any read or parse
    // error throws and so fails the test.
    bhttp::read(socket_, buffer_, parser);
    return parser.release();
  }
  // True when the server closed the connection without sending anything more.
  bool closed() {
    // Leftover bytes mean that the server did send something more, so the answer is known without
    // touching the socket.
    if (buffer_.size() != 0) return false;
    char byte;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    // A reset counts as closed too, since closing a socket that holds unread input can produce one
    // instead of an orderly end. A byte that does arrive leaves the error empty and gives false.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  // The response the server sent before closing, if any got through its close.
  std::optional<Response> receive_before_close() {
    bhttp::response_parser<bhttp::string_body> parser;
    boost::system::error_code ec;
    bhttp::read(socket_, buffer_, parser, ec);
    // Covers a close before the first byte as well as one in the middle of a response; a partial
    // response is not handed out.
    if (ec) return std::nullopt;
    return parser.release();
  }
  // Every byte until the server closes, however it closes.
  std::string read_until_closed() {
    std::string text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.clear();
    std::array<char, 64 * 1024> chunk;
    boost::system::error_code ec;
    while (!ec) text.append(chunk.data(), socket_.read_some(asio::buffer(chunk), ec));
    return text;
  }
  // Ends the client's side of the connection: a half-close, a close or a reset.
  void shut_down_sending() { socket_.shutdown(tcp::socket::shutdown_send); }
  void close() { socket_.close(); }
  void reset() {
    // Lingering with a zero timeout makes the close discard unsent data and send a reset instead
    // of the normal end of stream.
    socket_.set_option(asio::socket_base::linger(true, 0));
    socket_.close();
  }
  // Lets a test recognise its own connection in the server's log.
  unsigned short local_port() const { return socket_.local_endpoint().port(); }

 private:
  // Never run: the socket's calls are synchronous and need it only as their context. It is
  // declared before the socket that is built on it.
  asio::io_context io_;
  tcp::socket socket_{io_};
  boost::beast::flat_buffer buffer_;
};

// Builds a raw request. Each extra header must bring its own line ending, and Content-Length is
// added only for a non-empty body, so a caller can announce a length itself and hold the body
// back. POST to "/hello" with "abc" gives the request line, "Host: test", "Content-Length: 3", an
// empty line and "abc".
std::string request(std::string_view method, std::string_view target,
                    std::string_view version = "1.1", std::string_view extra_headers = "",
                    std::string_view body = "") {
  std::string raw = std::string(method) + " " + std::string(target) + " HTTP/" +
                    std::string(version) + "\r\nHost: test\r\n" + std::string(extra_headers);
  if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return raw + "\r\n" + std::string(body);
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(Server, KeepsTheConnectionAliveAndAnswersPipelinedRequestsInOrder) {
  RunningServer server;
  Client client(server.port());
  client.send(request("POST", "/hello", "1.1", "", "abc"));
  const Response first = client.receive();
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), "hello abc");
  EXPECT_EQ(first[bhttp::field::content_type], "text/plain");
  EXPECT_EQ(first[bhttp::field::content_length], "9");
  // Looking up a missing field yields an empty string, so this checks that a date is present at
  // all.
  EXPECT_NE(first[bhttp::field::date], "");
  EXPECT_TRUE(first.keep_alive());

  // Three requests in one write: HEAD must send the length but no body, or the third answer
  // would not parse.
  client.send(request("GET", "/hello") + request("HEAD", "/hello") + request("GET", "/hello"));
  EXPECT_EQ(client.receive().body(), "hello ");
  // The flag tells the parser that no body follows the announced length of 6.
  const Response head = client.receive(true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[bhttp::field::content_length], "6");
  EXPECT_EQ(client.receive().body(), "hello ");
}

// A kept-alive connection's next request is read at once, or after the loop has served the
// others; when it is not there yet, the read waits for it. Each request here comes a moment
// after the last answer, so every read of both kinds finds nothing at first.
TEST(Server, EveryRequestOfALongKeptAliveConnectionIsAnsweredWhenItComes) {
  RunningServer server;
  Client client(server.port());
  for (int i = 0; i < 48; ++i) {
    SCOPED_TRACE(i);
    std::this_thread::sleep_for(1ms);
    // A different body each time makes a repeated or delayed answer show up as a mismatch.
    const std::string body = std::to_string(i);
    client.send(request("POST", "/hello", "1.1", "", body));
    EXPECT_EQ(client.receive().body(), "hello " + body);
  }
}

TEST(Server, HonoursConnectionSemanticsOfEachVersion) {
  // The version is encoded as major times ten plus minor, so 11 stands for HTTP/1.1. HTTP/1.0
  // closes unless keep-alive is requested, and HTTP/1.1 stays open unless close is requested.
  struct Case {
    std::string version;
    std::string headers;
    unsigned response_version;
    bool keep_alive;
  };
  const Case cases[] = {
      {"1.0", "", 10, false},
      {"1.0", "Connection: keep-alive\r\n", 10, true},
      {"1.1", "", 11, true},
      {"1.1", "Connection: close\r\n", 11, false},
  };
  RunningServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE("HTTP/" + c.version + " " + c.headers);
    Client client(server.port());
    client.send(request("GET", "/hello", c.version, c.headers));
    const Response response = client.receive();
    EXPECT_EQ(response.version(), c.response_version);
    EXPECT_EQ(response.body(), "hello ");
    EXPECT_EQ(response.keep_alive(), c.keep_alive);
    // The header is only a promise; this checks that the connection then really serves another
    // request or really ends.
    if (c.keep_alive) {
      client.send(request("GET", "/hello", c.version, c.headers));
      EXPECT_EQ(client.receive().body(), "hello ");
    } else {
      EXPECT_TRUE(client.closed());
    }
  }
}

TEST(Server, CompletesTheAnswerAHandlerBuilt) {
  RunningServer server;
  Client client(server.port());

  client.send(request("GET", "/nothing"));
  const Response empty = client.receive();
  EXPECT_EQ(empty.result_int(), 200);
  EXPECT_EQ(empty.body(), "");
  EXPECT_EQ(empty.count(bhttp::field::content_type), 0u);
  EXPECT_EQ(empty[bhttp::field::content_length], "0");

  // The capture has to start before the request, and the flush has to come before it is read, so
  // that the line about the ignored status is in the captured text.
  testing::internal::CaptureStderr();
  client.send(request("GET", "/twice"));
  const Response twice = client.receive();
  lib::process::flush_output(std::chrono::seconds(5));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(twice.result_int(), 201);
  EXPECT_EQ(twice["X-First"], "1");
  EXPECT_EQ(twice.count("X-Late"), 0u);
  EXPECT_EQ(twice.body(), "ab");
  EXPECT_EQ(line_count(log), 1u) << log;
  EXPECT_NE(log.find("status 500 ignored"), std::string::npos) << log;
}

TEST(Server, AFaultClosesOnlyItsConnectionAndIsLoggedWithTheClientAddress) {
  RunningServer server;
  // One connection is open before the exception and another is made after it, so the test covers
  // both the server's existing connections and its accepting of new ones.
  Client bystander(server.port());
  bystander.send(request("GET", "/hello"));
  EXPECT_EQ(bystander.receive().body(), "hello ");

  testing::internal::CaptureStderr();
  Client faulty(server.port());
  faulty.send(request("GET", "/throw"));
  EXPECT_TRUE(faulty.closed());
  lib::process::flush_output(std::chrono::seconds(5));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line_count(log), 1u) << log;
  // The pattern must match the whole log, including the final newline. It joins a timestamp, the
  // client's own address and port, and the text of the exception.
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: panic serving 127\.0\.0\.1:)" +
                        std::to_string(faulty.local_port()) + ": boom\n");
  EXPECT_TRUE(std::regex_match(log, line)) << log;

  bystander.send(request("GET", "/hello"));
  EXPECT_EQ(bystander.receive().body(), "hello ");
  Client later(server.port());
  later.send(request("GET", "/hello"));
  EXPECT_EQ(later.receive().body(), "hello ");
}

TEST(Server, AWaitingHandlerHoldsUpOnlyItsOwnConnection) {
  RunningServer server;
  Client waiting(server.port());
  // The handler stays suspended until the second connection's request releases it. If it held up
  // the others, "/release" would never be answered and neither receive would return.
  waiting.send(request("GET", "/wait"));
  Client releasing(server.port());
  releasing.send(request("GET", "/release"));
  EXPECT_EQ(releasing.receive().result_int(), 200);
  EXPECT_EQ(waiting.receive().result_int(), 200);
}

TEST(Server, SendsContinueBeforeReadingAnAnnouncedBody) {
  RunningServer server;
  Client client(server.port());
  // The length goes in as an extra header with no body, so the server has only the announcement.
  // The three bytes follow once the interim response has arrived; a server that waited for them
  // first would leave both sides waiting.
  client.send(request("POST", "/hello", "1.1", "Content-Length: 3\r\nExpect: 100-continue\r\n"));
  EXPECT_EQ(client.receive<bhttp::empty_body>().result(), bhttp::status::continue_);
  client.send("xyz");
  EXPECT_EQ(client.receive().body(), "hello xyz");
}

TEST(Server, RefusesRequestsItCannotParseOrHold) {
  struct Case {
    std::string raw;
    unsigned status;
  };
  // The last case announces one byte more than the limit and sends no body at all, so the 413 has
  // to come from the header alone.
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: test\r\nContent-Length: x\r\n\r\n", 400},
      {request("POST", "/hello", "1.1",
               "Content-Length: " + std::to_string(kBodyLimit + 1) + "\r\n"),
       413},
  };
  RunningServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Client client(server.port());
    client.send(c.raw);
    const Response response = client.receive();
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_FALSE(response.keep_alive());
    EXPECT_TRUE(client.closed());
  }
}

TEST(Server, ListensOnLiteralAndNamedHostsAndOnEveryInterface) {
  struct Case {
    std::string address;
    std::string connect_to;
  };
  // The empty host appears twice because it must accept both IPv4 and IPv6 clients on one port.
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1"}, {"[::1]:0", "::1"}, {"localhost:0", "127.0.0.1"},
      {":0", "127.0.0.1"},          {":0", "::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " via " + c.connect_to);
    RunningServer server(c.address);
    Client client(server.port(), c.connect_to);
    client.send(request("GET", "/hello"));
    EXPECT_EQ(client.receive().body(), "hello ");
    // The handler sees the client's address, an IPv4 client of a dual-stack listener as IPv4.
    client.send(request("GET", "/peer"));
    EXPECT_EQ(client.receive().body(), c.connect_to);
  }
}

TEST(Server, ReportsWhyItCannotListen) {
  // Must live through the whole test: its listener keeps the port occupied for the third case.
  RunningServer taken;
  const std::string in_use = "127.0.0.1:" + std::to_string(taken.port());
  struct Case {
    std::string address;
    std::string failure;
  };
  // Each way the text itself can be wrong is in listen_address_test.cpp.
  const Case cases[] = {
      {"8080", "listen tcp: address 8080: missing port in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {in_use, "listen tcp " + in_use + ": bind: " + std::generic_category().message(EADDRINUSE)},
  };
  // These loops are never run; listen() reports its failure directly in the result.
  async::Loops loops(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Server server(loops, [](const Request&, Answer&) -> asio::awaitable<void> { co_return; });
    const Result<tcp::endpoint> bound = server.listen(c.address);
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error().message, c.failure);
  }
}

// Waits until the condition holds, for at most a few seconds.
template <class F>
bool eventually(F condition) {
  // 500 pauses of 10ms make about 5 seconds. The check after the loop covers a condition that came
  // true during the last pause.
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(Server, RefusesChunkLinesAndTrailersThatOutgrowTheReadBuffer) {
  const std::string chunked =
      "POST /hello HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string endless(4 * kReadBufferLimit, 'a');
  // None of these inputs completes its request, and each is four times the read buffer. The row of
  // zeros keeps the chunk size at 0, so only its length can be refused, not its value. In the last
  // case each trailer line is just 8 bytes, so it is their sum that outgrows the buffer.
  const struct {
    std::string name;
    std::string raw;
  } cases[] = {
      {"chunk extension", chunked + "1;" + endless},
      {"chunk size", chunked + std::string(4 * kReadBufferLimit, '0')},
      {"trailer", chunked + "1\r\nx\r\n0\r\nX-Trailer: " + endless},
      {"trailer lines", chunked + "1\r\nx\r\n0\r\n" +
                            [] {
                              std::string lines;
                              while (lines.size() < 4 * kReadBufferLimit) lines += "X-T: 1\r\n";
                              return lines;
                            }()},
  };
  RunningServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    client.send_until_refused(c.raw);
    // The refusal may be lost to the reset of a connection closed with unread bytes; either
    // way the connection ends.
    if (const std::optional<Response> refusal = client.receive_before_close()) {
      EXPECT_GE(refusal->result_int(), 400);
      EXPECT_FALSE(refusal->keep_alive());
    }
    // Returns only when the connection has ended, which makes this line the check for it.
    client.drain();
  }
  Client after(server.port());
  after.send(request("GET", "/hello"));
  EXPECT_EQ(after.receive().body(), "hello ");
}

TEST(Server, TimeLimitsOfTheHeaderTheBodyAndAnIdleConnection) {
  Limits limits;
  limits.header_timeout = 300ms;
  limits.body_timeout = 300ms;
  limits.idle_timeout = 300ms;
  RunningServer server("127.0.0.1:0", limits);
  // One request lacks the empty line that ends its header, the other sends 3 of its 10 announced
  // body bytes. Both leave the server waiting until a limit answers with 408.
  const struct {
    std::string name;
    std::string raw;
  } trickled[] = {
      {"header", "GET /hello HTTP/1.1\r\nHost: test\r\n"},
      {"body", "POST /hello HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const auto& c : trickled) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    client.send(c.raw);
    const Response response = client.receive();
    EXPECT_EQ(response.result_int(), 408);
    EXPECT_FALSE(response.keep_alive());
    EXPECT_TRUE(client.closed());
  }

  Client idle(server.port());
  idle.send(request("GET", "/hello"));
  EXPECT_EQ(idle.receive().body(), "hello ");
  // Between requests there is nothing to answer, so the idle limit closes the connection without
  // sending a 408.
  EXPECT_TRUE(idle.closed());
}

TEST(Server, HandlingTimeIsNotWritingTime) {
  Limits limits;
  limits.write_timeout = 200ms;
  limits.idle_timeout = 200ms;
  RunningServer server("127.0.0.1:0", limits);
  Client client(server.port());
  // The handler takes 600ms, three times both limits, and its answer must still arrive: neither
  // limit may count the time spent handling.
  client.send(request("GET", "/slow"));
  EXPECT_EQ(client.receive().body(), "slow");

  // An answer the client does not read is cut off once the write limit passes.
  Client stalled(server.port());
  stalled.send(request("GET", "/big"));
  // The client reads nothing for four times the write limit, so the server has given up by the
  // time draining starts. The count includes the response header and is still below the size of
  // the body.
  std::this_thread::sleep_for(800ms);
  EXPECT_LT(stalled.drain(), kBigBody);
}

TEST(Server, AtTheConnectionCapNewClientsWaitUntilOneEnds) {
  Limits limits;
  limits.max_connections = 2;
  RunningServer server("127.0.0.1:0", limits);
  std::optional<Client> first(std::in_place, server.port());
  Client second(server.port());
  // Getting an answer on each connection proves that the server has accepted it, so both slots are
  // taken before the third client comes.
  for (Client* c : {&*first, &second}) {
    c->send(request("GET", "/hello"));
    EXPECT_EQ(c->receive().body(), "hello ");
  }
  Client waiting(server.port());
  waiting.send(request("GET", "/hello"));
  // The connect and the send succeed because the system queues the connection; the missing answer
  // shows that the server has not taken it up.
  EXPECT_TRUE(waiting.silent_for(300ms));
  EXPECT_EQ(server.server().open_connections(), 2u);
  // Resets the optional, not the connection: the Client is destroyed, its socket closes and its
  // slot becomes free.
  first.reset();
  EXPECT_EQ(waiting.receive().body(), "hello ");
}

TEST(Server, ShutdownClosesIdleConnectionsAndAnswersRequestsAlreadyRead) {
  RunningServer server;
  Client idle(server.port());
  idle.send(request("GET", "/hello"));
  EXPECT_EQ(idle.receive().body(), "hello ");
  // The first request counts as in progress until its answer is written, which the client may
  // see first.
  ASSERT_TRUE(eventually([&] { return server.server().requests_in_progress() == 0; }));
  Client busy(server.port());
  busy.send(request("GET", "/slow"));
  ASSERT_TRUE(eventually([&] { return server.server().requests_in_progress() == 1; }));
  EXPECT_EQ(server.server().open_connections(), 2u);

  // Called while the slow handler still has most of its 600ms to go, so one connection is idle and
  // the other owes an answer.
  server.server().shutdown();
  EXPECT_TRUE(idle.closed());
  // The listener is gone as soon as shutdown() returns, so a new connection is refused while the
  // old request is still being handled.
  EXPECT_THROW(Client refused(server.port()), boost::system::system_error);
  const Response answered = busy.receive();
  EXPECT_EQ(answered.body(), "slow");
  EXPECT_FALSE(answered.keep_alive());
  EXPECT_TRUE(busy.closed());
  EXPECT_TRUE(eventually([&] { return server.server().drained(); }));
  EXPECT_EQ(server.server().requests_in_progress(), 0u);
}

TEST(Server, CloseAllEndsConnectionsWhoseAnswerIsNotReady) {
  RunningServer server;
  Client waiting(server.port());
  // Nobody releases this handler, so its connection can end only through close_all().
  waiting.send(request("GET", "/wait"));
  ASSERT_TRUE(eventually([&] { return server.server().requests_in_progress() == 1; }));
  server.server().close_all();
  EXPECT_TRUE(waiting.closed());
}

TEST(Server, ASecondServerRunsBesideTheFirstOnTheSameLoops) {
  RunningServer server;
  Server other(server.loops(), [](const Request&, Answer& w) -> asio::awaitable<void> {
    (void)w.write("other");
    co_return;
  });
  const Result<tcp::endpoint> bound = other.listen("127.0.0.1:0");
  ASSERT_TRUE(bound.ok()) << bound.error().message;
  // The loops are already running on the other server's thread, so this also covers starting a
  // server on live loops.
  other.start();
  Client to_other(bound->port());
  Client to_first(server.port());
  to_other.send(request("GET", "/"));
  to_first.send(request("GET", "/hello"));
  EXPECT_EQ(to_other.receive().body(), "other");
  EXPECT_EQ(to_first.receive().body(), "hello ");
  // Only this server's connection ends; the other server's, on the same loops, serves one more
  // request.
  other.shutdown();
  EXPECT_TRUE(to_other.closed());
  to_first.send(request("GET", "/hello"));
  EXPECT_EQ(to_first.receive().body(), "hello ");
}

// The first request's header limit runs from the accept: a client that sends nothing, or a part
// of a header late, has the same time as one that sends a header at once.
TEST(Server, TheFirstRequestsHeaderLimitRunsFromTheAccept) {
  using Clock = std::chrono::steady_clock;
  // The two limits are set far apart so that the time at which a connection ends tells which of
  // them applied.
  Limits limits;
  limits.header_timeout = 1s;
  limits.idle_timeout = 3s;
  RunningServer server("127.0.0.1:0", limits);
  const Clock::time_point began = Clock::now();
  Client silent(server.port());
  Client late(server.port());
  // Counted from the first byte, this header would be complete in time.
  std::this_thread::sleep_for(700ms);
  // The request line goes out at about 700ms and the rest at about 1300ms. That is only 600ms
  // after the first byte but 1300ms after the accept, past the limit of 1s, so 408 is expected.
  late.send("GET /hello HTTP/1.1\r\n");
  std::this_thread::sleep_for(600ms);
  // The server may have answered and closed at about 1s, so this write is allowed to fail.
  late.send_until_refused("Host: test\r\n\r\n");
  const std::optional<Response> refusal = late.receive_before_close();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->result_int(), 408);

  // A client that never sent a byte is closed without a 408.
  EXPECT_TRUE(silent.closed());
  const Clock::duration silent_for = Clock::now() - began;
  EXPECT_GE(silent_for, 900ms);
  // Stays below the idle limit of 3s, which shows that the header limit ended the connection.
  EXPECT_LT(silent_for, 2500ms);

  // After an answer, the idle limit applies.
  Client kept(server.port());
  kept.send(request("GET", "/hello"));
  EXPECT_EQ(kept.receive().body(), "hello ");
  // 1500ms is past the header limit of 1s but within the idle limit of 3s, so the connection must
  // still be usable.
  std::this_thread::sleep_for(1500ms);
  kept.send(request("GET", "/hello"));
  EXPECT_EQ(kept.receive().body(), "hello ");
}

TEST(Server, AClientAtItsConnectionCapHasItsNextConnectionClosedAtOnce) {
  Limits limits;
  limits.max_connections_per_client = 2;
  RunningServer server(":0", limits);
  std::optional<Client> first(std::in_place, server.port());
  Client second(server.port());
  Client refused(server.port());
  EXPECT_TRUE(refused.closed());
  EXPECT_EQ(server.server().refused_per_client(), 1u);
  // Another address has slots of its own; those that hold theirs stay usable.
  Client other(server.port(), "::1");
  for (Client* c : {&*first, &second, &other}) {
    c->send(request("GET", "/hello"));
    EXPECT_EQ(c->receive().body(), "hello ");
  }
  // A connection that ends gives its slot back.
  first.reset();
  // The server learns of the close a little later. Connecting before the count falls to 2, the
  // second client and the IPv6 one, could still meet the cap.
  ASSERT_TRUE(eventually([&] { return server.server().open_connections() == 2; }));
  Client next(server.port());
  next.send(request("GET", "/hello"));
  EXPECT_EQ(next.receive().body(), "hello ");
  EXPECT_EQ(server.server().refused_per_client(), 1u);
}

TEST(Server, ExemptPeersAreNotCappedPerClient) {
  Limits limits;
  limits.max_connections_per_client = 1;
  // Only the IPv4 loopback address is exempt. With a cap of 1, both of its connections are served,
  // while the second one from ::1 is closed and counted.
  limits.exempt = *TrustedProxies::parse("127.0.0.1/32");
  RunningServer server(":0", limits);
  Client a(server.port());
  Client b(server.port());
  Client c(server.port(), "::1");
  Client d(server.port(), "::1");
  EXPECT_TRUE(d.closed());
  for (Client* client : {&a, &b, &c}) {
    client->send(request("GET", "/hello"));
    EXPECT_EQ(client->receive().body(), "hello ");
  }
  EXPECT_EQ(server.server().refused_per_client(), 1u);
}

TEST(Server, AWatchingHandlerNoticesAsItHappensThatItsClientWent) {
  const struct {
    std::string name;
    void (Client::*end)();
  } cases[] = {
      {"half-close", &Client::shut_down_sending},
      {"close", &Client::close},
      {"reset", &Client::reset},
  };
  RunningServer server;
  int returned = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    client.send(request("GET", "/watch"));
    // Ending the connection earlier could mean that the handler had not begun to watch. The pause
    // that follows also shows that it does not return while the client stays.
    ASSERT_TRUE(eventually([&] { return server.server().requests_in_progress() == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.watched().returned, returned);
    const auto ended = std::chrono::steady_clock::now();
    (client.*c.end)();
    ASSERT_TRUE(eventually([&] { return server.watched().returned == returned + 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 2s);
    // The same server serves all the cases, so its counters add up and the expected values grow
    // with them.
    ++returned;
    EXPECT_EQ(server.watched().saw_close, returned);
    EXPECT_TRUE(server.watched().gone_after);
    // After a half-close the client can still read; after the other two its socket is closed, so
    // there is nothing more to check on its side.
    if (c.name == "half-close") {
      // The answer still goes out, and the connection ends after it.
      const Response answer = client.receive();
      EXPECT_EQ(answer.body(), "gone");
      EXPECT_FALSE(answer.keep_alive());
      EXPECT_TRUE(client.closed());
    }
    // The next case waits for one request in progress, so this one's connection has to be gone
    // first.
    EXPECT_TRUE(eventually([&] { return server.server().open_connections() == 0; }));
  }
  Client after(server.port());
  after.send(request("GET", "/hello"));
  EXPECT_EQ(after.receive().body(), "hello ");
}

TEST(Server, AWatchedClientThatStaysIsServedAsBefore) {
  RunningServer server;
  Client client(server.port());
  // The second request comes while the handler of the first watches.
  client.send(request("GET", "/watch-briefly"));
  std::this_thread::sleep_for(100ms);
  // Arrives about 100ms into a 400ms watch: the incoming bytes must neither count as a close nor
  // be lost to the request that follows.
  client.send(request("POST", "/hello", "1.1", "", "abc"));
  const Response watched = client.receive();
  EXPECT_EQ(watched.body(), "stayed");
  EXPECT_TRUE(watched.keep_alive());
  EXPECT_FALSE(server.watched().gone_after);
  EXPECT_EQ(client.receive().body(), "hello abc");

  // Requests after its answer, each once the connection waits for it.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    client.send(request("GET", "/watch-briefly"));
    EXPECT_EQ(client.receive().body(), "stayed");
    std::this_thread::sleep_for(50ms);
    client.send(request("GET", "/hello"));
    EXPECT_EQ(client.receive().body(), "hello ");
  }

  // Pipelined with it.
  client.send(request("GET", "/watch-briefly") + request("GET", "/hello"));
  EXPECT_EQ(client.receive().body(), "stayed");
  EXPECT_EQ(client.receive().body(), "hello ");

  // More than the read buffer holds comes during the watch, which stops when the buffer is full;
  // every request is answered in order all the same.
  std::string pipelined;
  // Numbering the bodies lets the loop below detect an answer that is lost, repeated or out of
  // order.
  int count = 0;
  // Builds one and a half times the read buffer, so the input cannot all be taken in during the
  // watch.
  while (pipelined.size() < kReadBufferLimit + kReadBufferLimit / 2) {
    pipelined += request("POST", "/hello", "1.1", "", std::to_string(count++));
  }
  client.send(request("GET", "/watch-briefly"));
  std::this_thread::sleep_for(100ms);
  client.send(pipelined);
  EXPECT_EQ(client.receive().body(), "stayed");
  // Stops at the first mismatch, since one missing answer would shift every later one.
  for (int i = 0; i < count; ++i) ASSERT_EQ(client.receive().body(), "hello " + std::to_string(i));
  EXPECT_EQ(server.watched().saw_close, 0);

  // The watch ended with its handler: a later request that is not watched sees nothing of the
  // client's close.
  Client closing(server.port());
  closing.send(request("GET", "/watch-briefly"));
  EXPECT_EQ(closing.receive().body(), "stayed");
  closing.send(request("GET", "/unwatched"));
  std::this_thread::sleep_for(100ms);
  // The client half-closes while the unwatched handler waits; its answer still says "unwatched"
  // because gone() stays false.
  closing.shut_down_sending();
  EXPECT_EQ(closing.receive().body(), "unwatched");
  EXPECT_TRUE(closing.closed());
}

TEST(Answer, MadeWithoutAServerHasAPeerThatNeverGoes) {
  Answer answer;
  Peer& peer = answer.peer();
  EXPECT_TRUE(peer.address().is_unspecified());
  peer.watch();
  EXPECT_FALSE(peer.gone());
  // Its wait for the close ends only by the cancellation the race sends it, after which nothing
  // is left to run.
  asio::io_context io;
  Watched watched;
  // The coroutine holds references to the answer and to the watched state, so both must outlive
  // the run below.
  asio::co_spawn(io, watch_client(answer, kBriefWatch, watched), asio::detached);
  io.run_for(5s);
  // True only if the context ran out of work. Had the wait for the close stayed pending after the
  // 400ms timer, the run would have ended at its 5s limit instead.
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(watched.returned, 1);
  EXPECT_EQ(watched.saw_close, 0);
  EXPECT_EQ(answer.body(), "stayed");
}

// The refusals read exactly as the common servers write them.
TEST(Server, RefusesUnsoundFramingBeforeTheBody) {
  struct Case {
    std::string name;
    std::string raw;
    std::string status_line;
    std::string body;
  };
  const std::string missing_host = "400 Bad Request: missing required Host header";
  const std::string bad_request = "400 Bad Request";
  const std::string unsupported = "Unsupported transfer encoding";
  // The two equal Hosts come on HTTP/1.0, which does not require the field, so only the repetition
  // can cause the refusal. An unsupported coding gives 501 even beside a malformed length, whereas
  // a plain chunked coding together with a length gives 400.
  const Case cases[] = {
      {"no Host", "GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 " + missing_host, missing_host},
      {"two Hosts", "GET /hello HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request",
       bad_request},
      {"a coding before chunked",
       "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", unsupported},
      {"two chunked fields",
       "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", unsupported},
      {"a length, then a coding",
       "POST /hello HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", unsupported},
      {"a coding, then a bad length",
       "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: x\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", unsupported},
      {"a length and chunked",
       "POST /hello HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request", bad_request},
  };
  RunningServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    client.send(c.raw);
    // Read as raw text because a parser would hide the exact status line, the spelling of the
    // fields and any bytes after the body.
    const std::string answer = client.read_until_closed();
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
    // The two line endings also pin Content-Length as the last field before the body.
    EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n"),
              std::string::npos);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer;
  }
}

// On HTTP/1.0 the body is framed by its length or by nothing, whatever Transfer-Encoding says;
// the request behind it shows where the server took the body to end.
TEST(Server, TransferEncodingFramesNothingOnHttp10) {
  // HTTP/1.0 closes by default; without keep-alive the request sent behind would never be
  // answered.
  const std::string start = "POST /hello HTTP/1.0\r\nConnection: keep-alive\r\n";
  struct Case {
    std::string name;
    std::string raw;
    std::size_t split;  // sent in two parts, the second a moment later; 0: at once
    std::string body;
  };
  const Case cases[] = {
      {"chunked alone", start + "Transfer-Encoding: chunked\r\n\r\n", 0, "hello "},
      {"chunked, then a length",
       start + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", 0, "hello abc"},
      {"a length, then chunked",
       start + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", 0, "hello abc"},
      {"two codings and a length",
       start +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       0, "hello abc"},
      {"a coding and a length", start + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       0, "hello abc"},
      {"the header's end later",
       start + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\nX-Later: 1\r\n\r\nabc",
       start.size() + 48, "hello abc"},
  };
  RunningServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    // Carries no keep-alive, so its answer must announce the close. Had the server taken the body
    // to end elsewhere, this request would not parse cleanly or would become part of the body.
    const std::string behind = request("GET", "/hello", "1.0");
    if (c.split == 0) {
      client.send(c.raw + behind);
    } else {
      // The two fields after the common start take 19 and 28 bytes, 47 together, so a split 48
      // bytes in leaves only the "X" of "X-Later" in the first part. The server has then seen both
      // framing fields but not the end of the header.
      client.send(c.raw.substr(0, c.split));
      std::this_thread::sleep_for(100ms);
      client.send(c.raw.substr(c.split) + behind);
    }
    const Response answer = client.receive();
    EXPECT_EQ(answer.result_int(), 200);
    EXPECT_EQ(answer.body(), c.body);
    EXPECT_TRUE(answer.keep_alive());
    const Response next = client.receive();
    EXPECT_EQ(next.body(), "hello ");
    EXPECT_FALSE(next.keep_alive());
  }
}

}  // namespace
}  // namespace lib::http
