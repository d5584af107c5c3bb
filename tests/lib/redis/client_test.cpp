/*
 * Runs the Redis client against live servers that the tests start, and judges it by replies, error
 * kinds, timing and the server's own count of accepted connections. Simple tests drive one
 * io_context through Await; tests of concurrency spawn coroutines on one context or on several
 * loops and collect outcomes in optionals or promises. Small pools force commands to share, move
 * or replace a connection, and CLIENT PAUSE or a blocking pop holds replies back at a known
 * moment. The TLS tests share the process-wide SSL_CERT_FILE variable, so it has to be set before
 * the client dials and removed afterwards.
 */
#include "lib/redis/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include "lib/async/io.hpp"
#include "lib/redis/resp.hpp"
#include "tests/support/await.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/sentinel_set.hpp"

namespace lib::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = CommandError::Kind;
using test::Await;

// ASSERT macros need a function that returns void, so a bad URL is recorded with EXPECT and the
// test goes on with default options.
Options must_parse(const std::string& url) {
  lib::Result<Options> parsed = parse_url(url);
  EXPECT_TRUE(parsed.ok()) << parsed.error().message;
  return parsed.ok() ? *parsed : Options{};
}

// The context and the client live for one call, so each call dials afresh and goes through the
// login and the choice of database that the URL asks for.
Outcome<std::string> get(const std::string& url, const std::string& key) {
  asio::io_context context;
  Client client(must_parse(url));
  return Await(context, client.get(key));
}

// What an observer was told about one command.
struct Observed {
  std::string operation;
  bool failed;
  // Lets EXPECT_EQ compare whole vectors, which checks the order and the number of the reports as
  // well.
  bool operator==(const Observed&) const = default;
};

TEST(RedisClient, ObserverIsToldEveryCommandAndOnlyRealFailures) {
  test::RedisServer server;
  server.set("present", "1");
  asio::io_context context;
  Client client(must_parse(server.url()));
  std::vector<Observed> seen;
  client.set_observer(
      [&](std::string_view operation, std::chrono::steady_clock::duration elapsed, bool failed) {
        EXPECT_GE(elapsed.count(), 0);
        seen.push_back({std::string(operation), failed});
      });
  ASSERT_TRUE(Await(context, client.ping()).ok());
  ASSERT_TRUE(Await(context, client.get("present")).ok());
  // A missing key is an error of kind nil to the caller, yet it is reported to the observer as a
  // success.
  ASSERT_TRUE(Await(context, client.get("absent")).error().nil());
  // INCR takes a single key, so the extra word makes the server refuse the command; the report
  // carries the command's name without its arguments.
  std::vector<std::string> wrong{"INCR", "present", "extra"};
  ASSERT_FALSE(Await(context, client.command(wrong)).ok());
  EXPECT_EQ(seen, (std::vector<Observed>{
                      {"PING", false}, {"GET", false}, {"GET", false}, {"INCR", true}}));
}

// With no retries the failed dial is the command's outcome, and the observer hears of it once
// although nothing was sent.
TEST(RedisClient, ObserverCountsAnUnreachableServerAsAFailure) {
  asio::io_context context;
  Client client(must_parse("redis://127.0.0.1:" + std::to_string(test::RedisServer::free_port()) +
                           "?max_retries=0"));
  std::vector<Observed> seen;
  client.set_observer(
      [&](std::string_view operation, std::chrono::steady_clock::duration, bool failed) {
        seen.push_back({std::string(operation), failed});
      });
  ASSERT_FALSE(Await(context, client.get("any")).ok());
  EXPECT_EQ(seen, (std::vector<Observed>{{"GET", true}}));
}

TEST(RedisClient, PingAndGetInBothProtocols) {
  test::RedisServer server;
  server.set("otp:a@b.test", "{\"counter\":1}");
  for (const char* protocol : {"2", "3"}) {
    SCOPED_TRACE(protocol);
    asio::io_context context;
    // The protocol number is appended to the finished URL, which works because the query is its
    // last part: "?protocol=" and "3" make "?protocol=3".
    Client client(must_parse(server.url("?protocol=") + protocol));
    const Outcome<std::string> pong = Await(context, client.ping());
    ASSERT_TRUE(pong.ok()) << pong.error().message;
    EXPECT_EQ(*pong, "PONG");
    const Outcome<std::string> hit = Await(context, client.get("otp:a@b.test"));
    ASSERT_TRUE(hit.ok()) << hit.error().message;
    EXPECT_EQ(*hit, "{\"counter\":1}");
    const Outcome<std::string> missing = Await(context, client.get("otp:nobody@b.test"));
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().nil());
    EXPECT_EQ(missing.error().message, "redis: nil");
    // HELLO without arguments changes nothing and returns the server's properties, as a map in
    // protocol 3 and as a flat array in protocol 2. The type of the reply therefore shows which
    // protocol the connection really speaks.
    std::vector<std::string> hello{"HELLO"};
    const Outcome<Reply> greeting = Await(context, client.command(hello));
    ASSERT_TRUE(greeting.ok()) << greeting.error().message;
    EXPECT_EQ(greeting->type,
              std::string(protocol) == "3" ? Reply::Type::kMap : Reply::Type::kArray);
    // A server error is its own kind and is not retried into something else.
    server.set("text", "x");
    // HGET on a key that holds a string makes the server answer with a WRONGTYPE error; rfind with
    // position 0 below tests for that prefix.
    std::vector<std::string> wrong{"HGET", "text", "f"};
    const Outcome<Reply> refused = Await(context, client.command(wrong));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, Kind::kServer);
    EXPECT_EQ(refused.error().message.rfind("WRONGTYPE", 0), 0u);
  }
}

TEST(RedisClient, CredentialsFromTheUrl) {
  test::RedisServer server({.password = "s3cret"});
  // Adds a second user who is enabled, has the password "pw" and may use every key and command, so
  // that logins with and without a user name can both be tried.
  EXPECT_EQ(server.cli({"ACL", "SETUSER", "alice", "on", ">pw", "~*", "+@all"}), "OK");
  server.set("k", "v");
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  for (const std::string& url : {"redis://:s3cret@" + address, "redis://alice:pw@" + address,
                                 "redis://alice:pw@" + address + "?protocol=2"}) {
    SCOPED_TRACE(url);
    const Outcome<std::string> value = get(url, "k");
    ASSERT_TRUE(value.ok()) << value.error().message;
    EXPECT_EQ(*value, "v");
  }
  // A wrong password for the default user, a wrong one for a named user and no login at all. The
  // server does answer in these cases, hence kServer and not a network error.
  for (const std::string& url :
       {"redis://:wrong@" + address, "redis://alice:bad@" + address, "redis://" + address}) {
    SCOPED_TRACE(url);
    const Outcome<std::string> value = get(url, "k");
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error().kind, Kind::kServer) << value.error().message;
  }
}

TEST(RedisClient, DatabaseFromPathOrParameter) {
  test::RedisServer server;
  server.set("k", "in one", 1);
  server.set("k", "in three", 3);
  // The db parameter wins over the path: "/3?db=1" reads database 1. A bare "/" means database 0,
  // where the key was not set, so the result is nil.
  const struct {
    std::string suffix;
    const char* expected;  // nullptr: no value in that database
  } cases[] = {{"/3?db=1", "in one"}, {"/3", "in three"}, {"/", nullptr}, {"?db=3", "in three"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    const Outcome<std::string> value = get(server.url(c.suffix), "k");
    if (c.expected == nullptr) {
      ASSERT_FALSE(value.ok());
      EXPECT_TRUE(value.error().nil());
    } else {
      ASSERT_TRUE(value.ok()) << value.error().message;
      EXPECT_EQ(*value, c.expected);
    }
  }
}

TEST(RedisClient, ConnectionsCarryTheClientName) {
  test::RedisServer server;
  for (const char* protocol : {"2", "3"}) {
    asio::io_context context;
    // For protocol 2 this builds "?client_name=acct-2&protocol=2". The name differs from round to
    // round, so a connection left from the first cannot satisfy the second.
    Client client(
        must_parse(server.url("?client_name=acct-") + protocol + "&protocol=" + protocol));
    ASSERT_TRUE(Await(context, client.ping()).ok());
    // The client is still alive here and keeps its connection in the pool, which is why the
    // server's list can show the name.
    EXPECT_NE(server.cli({"CLIENT", "LIST"}).find(std::string("name=acct-") + protocol),
              std::string::npos);
  }
}

TEST(RedisClient, RefusedConnectionNamesTheEndpoint) {
  const std::uint16_t port = test::RedisServer::free_port();
  const auto started = std::chrono::steady_clock::now();
  // The number of retries stays at its default and just the shortest pause between them is
  // lowered; the bound of 3 s at the end covers the attempts together.
  const Outcome<std::string> value =
      get("redis://127.0.0.1:" + std::to_string(port) + "?min_retry_backoff=1ms", "k");
  ASSERT_FALSE(value.ok());
  ASSERT_TRUE(value.error().refused_at.has_value()) << value.error().message;
  EXPECT_EQ(*value.error().refused_at,
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  EXPECT_EQ(value.error().message,
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);  // retries pause briefly
}

// The server is paused for 1500 ms while the command may wait 300 ms. The measured wait must lie
// between 250 and 1200 ms: long enough to show that the deadline was used, short enough to show
// that the end of the pause was not awaited.
TEST(RedisClient, DeadlineEndsTheWaitAndTheClientRecovers) {
  test::RedisServer server;
  server.set("first", "1");
  server.set("second", "2");
  asio::io_context context;
  Client client(must_parse(server.url("?pool_size=1")));
  ASSERT_TRUE(Await(context, client.ping()).ok());  // the one pooled connection exists
  server.cli({"CLIENT", "PAUSE", "1500"});
  const auto started = std::chrono::steady_clock::now();
  const Outcome<std::string> late =
      Await(context, client.get("first", std::chrono::steady_clock::now() + 300ms));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, Kind::kDeadline) << late.error().message;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 1200ms);
  // The abandoned reply must not be taken for the next command's.
  const Outcome<std::string> next = Await(context, client.get("second"));
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(*next, "2");
}

TEST(RedisClient, AReplyOver64MiBIsAProtocolErrorThatClosesItsConnection) {
  test::RedisServer server;
  // A string of 64 MiB and one byte, made by the server itself.
  server.cli({"SETRANGE", "huge", std::to_string(kMaxReplyBytes), "x"});
  server.set("small", "ok");
  asio::io_context context;
  // With a pool of one, the second command cannot succeed by way of some other connection that was
  // already open.
  Client client(must_parse(server.url("?pool_size=1")));
  const Outcome<std::string> huge = Await(context, client.get("huge"));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().kind, Kind::kProtocol);
  EXPECT_EQ(huge.error().message, "redis: protocol error: reply larger than 67108864 bytes");
  // The next command goes out on a new connection, not on the rest of that reply.
  const Outcome<std::string> small = Await(context, client.get("small"));
  ASSERT_TRUE(small.ok()) << small.error().message;
  EXPECT_EQ(*small, "ok");
}

TEST(RedisClient, AReplyOfTooManyElementsFailsWithTheCommandsBehindItAndTheClientGoesOn) {
  test::RedisServer server;
  server.set("small", "ok");
  asio::io_context context;
  Client client(must_parse(server.url("?pool_size=1")));
  ASSERT_TRUE(Await(context, client.ping()).ok());  // the one pooled connection exists
  // A reply of one element more than the limit, a few megabytes on the wire.
  std::vector<std::string> eval{"EVAL",
                                "local t = {} for i = 1, " + std::to_string(kMaxReplyElements + 1) +
                                    " do t[i] = i end return t",
                                "0"};
  // These stay empty until their coroutine has finished, which tells a command that was never
  // answered from one that failed.
  std::optional<Outcome<Reply>> many;
  std::optional<Outcome<std::string>> behind;
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { many.emplace(co_await client.command(eval)); },
      asio::detached);
  // Sent once the command before it waits for its reply, on the same connection, the pool's
  // only one.
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        std::string key = "small";
        behind.emplace(co_await client.get(std::move(key)));
      },
      asio::detached);
  // A context that has stopped stays so until restart(); run() would otherwise return at once and
  // leave both optionals empty.
  context.restart();
  context.run();
  const std::string refused = "redis: protocol error: reply has more than 1048576 elements";
  ASSERT_TRUE(many && behind);
  ASSERT_FALSE(many->ok());
  EXPECT_EQ(many->error().kind, Kind::kProtocol);
  EXPECT_EQ(many->error().message, refused);
  // The reply to this command lies behind one that was given up, so its start in the stream cannot
  // be found. It fails with the same error as the command ahead of it.
  ASSERT_FALSE(behind->ok());
  EXPECT_EQ(behind->error().kind, Kind::kProtocol);
  EXPECT_EQ(behind->error().message, refused);
  // The connection was closed; the next command goes out on a new one.
  const Outcome<std::string> next = Await(context, client.get("small"));
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(*next, "ok");
}

// The pause of 700 ms is longer than the limit of 200 ms, so the first client gives up; a
// read_timeout of 0 means no limit, and the second client waits the pause out.
TEST(RedisClient, ReadLimitSwitchedOffWaitsForTheServer) {
  test::RedisServer server;
  server.set("k", "v");
  asio::io_context context;
  Client limited(must_parse(server.url("?read_timeout=200ms&max_retries=0")));
  Client unlimited(must_parse(server.url("?read_timeout=0")));
  // Both clients connect before the pause, so what is timed afterwards is the wait for a reply and
  // not the dialling.
  ASSERT_TRUE(Await(context, limited.ping()).ok());
  ASSERT_TRUE(Await(context, unlimited.ping()).ok());
  server.cli({"CLIENT", "PAUSE", "700"});
  const Outcome<std::string> cut = Await(context, limited.get("k"));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, Kind::kTimeout);
  EXPECT_EQ(cut.error().message, "redis: read timeout");
  const Outcome<std::string> waited = Await(context, unlimited.get("k"));
  ASSERT_TRUE(waited.ok()) << waited.error().message;
}

// Sends per_loop GETs of "k" on every loop at once, runs the loops until all are answered and
// returns how many read "v". `settle` runs on the loop of the last answer before the loops stop.
template <class Settle>
int GetsOnEveryLoop(lib::async::Loops& loops, Client& client, int per_loop, Settle settle) {
  // Atomic because coroutines of different loops may count at the same time.
  std::atomic<int> good{0};
  std::atomic<int> finished{0};
  const int total = per_loop * static_cast<int>(loops.size());
  for (std::size_t loop = 0; loop < loops.size(); ++loop) {
    for (int i = 0; i < per_loop; ++i) {
      asio::co_spawn(
          loops[loop],
          [&]() -> asio::awaitable<void> {
            const Outcome<std::string> value = co_await client.get("k");
            if (value.ok() && *value == "v") ++good;
            // The increment hands each coroutine a different number, so exactly one of them sees
            // the total: with 3 loops of 60 it is the one that gets 180. That one settles and
            // stops the loops; testing the counter in a separate step could let two through.
            if (++finished < total) co_return;
            co_await settle();
            loops.stop();
          },
          asio::detached);
    }
  }
  loops.run();
  return good;
}

// Ends at once, for callers that want the loops stopped right after the last answer.
asio::awaitable<void> NoSettling() { co_return; }

// Three loops share two connections, so at least one loop has to obtain a connection that another
// was using. All 180 commands must still read the right value.
TEST(RedisClient, CoroutinesOfSeveralLoopsShareThePool) {
  test::RedisServer server;
  server.set("k", "v");
  lib::async::Loops loops(3);
  Client client(must_parse(server.url("?pool_size=2")));
  constexpr int kPerLoop = 60;
  // Connections moved to make room are destroyed on their own loops meanwhile.
  const auto settle = []() -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor, 200ms);
    co_await pause.async_wait(asio::use_awaitable);
  };
  EXPECT_EQ(GetsOnEveryLoop(loops, client, kPerLoop, settle),
            kPerLoop * static_cast<int>(loops.size()));
  int connections = 0;
  // The server may go on listing a closed connection for a moment, so the list is read again up to
  // 50 times, 20 ms apart, until no more than two are left.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::istringstream list(server.cli({"CLIENT", "LIST"}));
    connections = 0;
    // Counts the connections whose latest command was a GET, which leaves out the one that asks
    // for the list.
    for (std::string line; std::getline(list, line);)
      connections += line.find("cmd=get") != std::string::npos;
    if (connections <= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(connections, 2);
  EXPECT_GE(connections, 1);
}

// The connections the server has accepted so far, this query's own included.
long ConnectionsReceived(test::RedisServer& server) {
  std::istringstream stats(server.cli({"INFO", "stats"}));
  for (std::string line; std::getline(stats, line);) {
    // The prefix with its colon is 27 characters long, so the number starts at index 27; stol
    // stops at the line's trailing carriage return. If the field is absent the result is -1.
    if (line.rfind("total_connections_received:", 0) == 0) return std::stol(line.substr(27));
  }
  return -1;
}

TEST(RedisClient, TurnsFreedOnALoopGoFirstToItsOwnWaiters) {
  test::RedisServer server;
  server.set("k", "v");
  lib::async::Loops loops(2);
  Client client(must_parse(server.url("?pool_size=2")));
  constexpr int kPerLoop = 200;
  // Each reading counts its own connection. If this one gives 5 and the client opens two, the
  // later one gives 8, and 8 - 5 - 1 leaves the client's two.
  const long before = ConnectionsReceived(server);
  EXPECT_EQ(GetsOnEveryLoop(loops, client, kPerLoop, NoSettling),
            kPerLoop * static_cast<int>(loops.size()));
  // Handing each freed turn to a waiter of another loop would move the connection there for
  // about every other command; the loops' own waiters keep them in place, only a waiter passed
  // over too often moves one, and a move takes the socket along: no loop dials again.
  const long opened = ConnectionsReceived(server) - before - 1;
  // At least one connection has to be opened to get answers at all, and the pool allows two.
  EXPECT_GE(opened, 1);
  EXPECT_LE(opened, 2);
}

// The commands on each loop, one loop after the other, each loop's until all are answered; the
// number answered "v".
int GetsLoopAfterLoop(lib::async::Loops& loops, Client& client, const std::vector<int>& order) {
  int good = 0;
  for (const int loop : order) {
    // The calling thread blocks on this promise, so a command has been answered before the next
    // loop gets its turn and the connection is idle by then. The loops must already be running on
    // another thread, or get() would wait forever.
    std::promise<bool> answered;
    asio::co_spawn(
        loops[static_cast<std::size_t>(loop)],
        [&]() -> asio::awaitable<void> {
          const Outcome<std::string> value = co_await client.get("k");
          answered.set_value(value.ok() && *value == "v");
        },
        asio::detached);
    good += answered.get_future().get();
  }
  return good;
}

// With a pool of one and the order 0, 1, 0, the connection is needed on a different loop at each
// step. Plain TCP and Unix sockets are dialled once and moved twice; TLS is dialled at the start
// and again for each of the two moves, which makes 3.
TEST(RedisClient, AFullPoolMovesAnIdleConnectionToTheLoopThatNeedsOne) {
  struct Case {
    const char* transport;
    test::RedisServerConfig settings;
    long dials;  // TLS sessions cannot leave their stream: the connection is closed and dialled
  };
  for (const Case& c : {Case{"tcp", {}, 1}, Case{"unix", {.unix_socket = true}, 1},
                        Case{"tls", {.tls = true}, 3}}) {
    SCOPED_TRACE(c.transport);
    test::RedisServer server(c.settings);
    server.set("k", "v");
    std::string url = server.url("?pool_size=1");
    if (c.settings.unix_socket) url = "unix://" + server.socket_path() + "?pool_size=1";
    // The client must find the certificate trusted when it dials, so the variable is set before
    // the client exists.
    if (c.settings.tls) setenv("SSL_CERT_FILE", server.certificate_path().c_str(), 1);
    lib::async::Loops loops(2);
    std::thread running([&] { loops.run(); });
    {
      // The inner block ends the client's life while the loops still run, before they are stopped
      // and joined.
      Client client(must_parse(url));
      const long before = ConnectionsReceived(server);
      EXPECT_EQ(GetsLoopAfterLoop(loops, client, {0, 1, 0}), 3);
      EXPECT_EQ(ConnectionsReceived(server) - before - 1, c.dials);
    }
    loops.stop();
    running.join();
    unsetenv("SSL_CERT_FILE");
  }
}

// The first loop holds the single connection behind a server pause of one second, and the second
// loop asks for one. It must get a pool error after about 200 ms, well before the pause ends,
// while the holder's command still succeeds.
TEST(RedisClient, PoolTimeoutWhenAnotherLoopHoldsEveryConnection) {
  test::RedisServer server;
  server.set("k", "v");
  lib::async::Loops loops(2);
  // The read timeout of 5 s is longer than the pause, so the holder's command survives it; the
  // pool timeout of 200 ms is what the waiter runs into.
  Client client(must_parse(server.url("?max_active_conns=1&pool_timeout=200ms&read_timeout=5s")));
  std::thread running([&] { loops.run(); });
  std::promise<void> pinged;
  asio::co_spawn(
      loops[0],
      [&]() -> asio::awaitable<void> {
        co_await client.ping();
        pinged.set_value();
      },
      asio::detached);
  pinged.get_future().get();  // the one connection lives on the first loop
  server.cli({"CLIENT", "PAUSE", "1000"});
  std::promise<Outcome<std::string>> holder;
  std::promise<std::pair<Outcome<std::string>, std::chrono::steady_clock::duration>> waiter;
  asio::co_spawn(
      loops[0], [&]() -> asio::awaitable<void> { holder.set_value(co_await client.get("k")); },
      asio::detached);
  asio::co_spawn(
      loops[1],
      [&]() -> asio::awaitable<void> {
        // Lets the holder's GET take the connection first. The clock starts after this pause, so
        // the 50 ms are not part of the measured wait.
        asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
        co_await pause.async_wait(asio::use_awaitable);
        const auto started = std::chrono::steady_clock::now();
        Outcome<std::string> value = co_await client.get("k");
        waiter.set_value({std::move(value), std::chrono::steady_clock::now() - started});
      },
      asio::detached);
  // The loops may be stopped only once both outcomes have arrived; stopping earlier would leave a
  // promise without a value.
  const Outcome<std::string> held = holder.get_future().get();
  const auto [waited_for, waited] = waiter.get_future().get();
  loops.stop();
  running.join();
  ASSERT_TRUE(held.ok()) << held.error().message;
  ASSERT_FALSE(waited_for.ok());
  EXPECT_EQ(waited_for.error().kind, Kind::kPool);
  EXPECT_EQ(waited_for.error().message, "redis: connection pool timeout");
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 900ms);
}

// Spawns the command on the context; its outcome lands in `into`.
void Spawn(asio::io_context& context, Client& client, std::vector<std::string> args,
           std::optional<Outcome<Reply>>& into,
           std::optional<lib::async::Deadline> deadline = std::nullopt) {
  // Called before the context runs, this merely queues the command, so several calls can be on
  // their way together. The client and `into` are held by reference and must outlive the run; the
  // arguments are moved into the coroutine.
  asio::co_spawn(
      context,
      [&client, args = std::move(args), &into, deadline]() mutable -> asio::awaitable<void> {
        into.emplace(co_await client.command(std::move(args), deadline));
      },
      asio::detached);
}

TEST(RedisClient, CommandsOfOneLoopShareABusyConnectionAndEachGetsItsOwnReply) {
  struct Case {
    const char* transport;
    test::RedisServerConfig settings;
  };
  for (const Case& c :
       {Case{"tcp", {}}, Case{"unix", {.unix_socket = true}}, Case{"tls", {.tls = true}}}) {
    SCOPED_TRACE(c.transport);
    test::RedisServer server(c.settings);
    std::string url = server.url("?pool_size=1");
    if (c.settings.unix_socket) url = "unix://" + server.socket_path() + "?pool_size=1";
    if (c.settings.tls) setenv("SSL_CERT_FILE", server.certificate_path().c_str(), 1);
    const long before = ConnectionsReceived(server);
    {
      asio::io_context context;
      Client client(must_parse(url));
      // Each sets a key of its own and reads it back; every fifth reads it as a number instead,
      // which the server refuses: the error must reach that command and no other.
      constexpr int kCommands = 60;
      // Sized in advance, so the coroutines fill their own slots and no element moves while they
      // run.
      std::vector<std::optional<Outcome<Reply>>> answers(kCommands);
      for (int i = 0; i < kCommands; ++i) {
        asio::co_spawn(
            context,
            [&client, &answers, i]() -> asio::awaitable<void> {
              const std::string key = "key" + std::to_string(i);
              std::vector<std::string> set{"SET", key, "value" + std::to_string(i)};
              // A failed SET leaves the slot empty, which the has_value() check below turns into a
              // test failure.
              if (!(co_await client.command(std::move(set))).ok()) co_return;
              std::vector<std::string> read{i % 5 == 0 ? "INCR" : "GET", key};
              answers[static_cast<std::size_t>(i)].emplace(
                  co_await client.command(std::move(read)));
            },
            asio::detached);
      }
      context.run();
      for (int i = 0; i < kCommands; ++i) {
        SCOPED_TRACE(i);
        const std::optional<Outcome<Reply>>& answer = answers[static_cast<std::size_t>(i)];
        ASSERT_TRUE(answer.has_value());
        // Keys 0, 5, 10 and so on hold texts such as "value5", which INCR cannot read as a number.
        // Twelve of the sixty commands thus expect an error, in between others that expect their
        // own value.
        if (i % 5 == 0) {
          ASSERT_FALSE(answer->ok());
          EXPECT_EQ(answer->error().kind, Kind::kServer);
        } else {
          ASSERT_TRUE(answer->ok()) << answer->error().message;
          EXPECT_EQ((*answer)->text, "value" + std::to_string(i));
        }
      }
    }
    // Sixty coroutines with two commands each have gone over one connection, on each of the three
    // transports.
    EXPECT_EQ(ConnectionsReceived(server) - before - 1, 1);
    unsetenv("SSL_CERT_FILE");
  }
}

TEST(RedisClient, CommandsStartedInOneLoopPassGoOutTogetherOnTheConnectionOfTheFirst) {
  test::RedisServer server;
  asio::io_context context;
  Client client(must_parse(server.url("?pool_size=10")));
  // One connection, open and idle: turns are free for nine more.
  ASSERT_TRUE(Await(context, client.ping()).ok());
  // Read after the ping, so the connection that is already open is not part of the difference and
  // the expected number of new ones is 0.
  const long before = ConnectionsReceived(server);
  constexpr int kCommands = 20;
  std::vector<std::optional<Outcome<Reply>>> answers(kCommands);
  for (int i = 0; i < kCommands; ++i) {
    asio::co_spawn(
        context,
        [&client, &answers, i]() -> asio::awaitable<void> {
          // The text differs from command to command, so a reply handed to the wrong caller would
          // show.
          std::vector<std::string> echo{"ECHO", "command " + std::to_string(i)};
          answers[static_cast<std::size_t>(i)].emplace(co_await client.command(std::move(echo)));
        },
        asio::detached);
  }
  context.restart();
  context.run();
  for (int i = 0; i < kCommands; ++i) {
    SCOPED_TRACE(i);
    const std::optional<Outcome<Reply>>& answer = answers[static_cast<std::size_t>(i)];
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->ok()) << answer->error().message;
    EXPECT_EQ((*answer)->text, "command " + std::to_string(i));
  }
  // Each would have taken a free turn and dialled a connection of its own.
  EXPECT_EQ(ConnectionsReceived(server) - before - 1, 0);
}

// Three commands queue on one connection: a pop that blocks for a second, a GET that gives up
// after 200 ms and a GET that waits. The second must end on time although a reply is due ahead of
// its own, and the third must receive its own reply and not the one that was abandoned.
TEST(RedisClient, ACommandThatStopsWaitingLeavesTheSharedConnectionToTheOthers) {
  test::RedisServer server;
  server.set("later", "still in order");
  // Read before the ping, so the client's one connection counts: the expected number at the end is
  // 1, and a second dial would make it 2.
  const long before = ConnectionsReceived(server);
  asio::io_context context;
  Client client(must_parse(server.url("?pool_size=1&read_timeout=5s")));
  ASSERT_TRUE(Await(context, client.ping()).ok());
  // The server holds the connection's next replies behind a blocking pop of one second.
  std::optional<Outcome<Reply>> blocking;
  std::optional<Outcome<Reply>> impatient;
  std::optional<Outcome<Reply>> patient;
  Spawn(context, client, {"BLPOP", "empty", "1"}, blocking);
  Spawn(context, client, {"GET", "later"}, impatient, std::chrono::steady_clock::now() + 200ms);
  Spawn(context, client, {"GET", "later"}, patient);
  bool blocking_done_first = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        // Looks every 10 ms whether the impatient command has ended, then notes whether the pop
        // had been answered by that time. If it had, the deadline would not have been what ended
        // the wait.
        while (!impatient) {
          asio::steady_timer tick(co_await asio::this_coro::executor, 10ms);
          co_await tick.async_wait(asio::use_awaitable);
        }
        blocking_done_first = blocking.has_value();
      },
      asio::detached);
  context.restart();
  context.run();
  ASSERT_TRUE(blocking && impatient && patient);
  EXPECT_FALSE(blocking_done_first);
  ASSERT_FALSE(impatient->ok());
  EXPECT_EQ(impatient->error().kind, Kind::kDeadline);
  ASSERT_TRUE(blocking->ok()) << blocking->error().message;
  // A blocking pop that runs out of time yields a null reply, which is a success for the client.
  EXPECT_EQ((*blocking)->type, Reply::Type::kNull);
  // The dropped reply is not taken for the next command's, and the connection stayed open.
  ASSERT_TRUE(patient->ok()) << patient->error().message;
  EXPECT_EQ((*patient)->text, "still in order");
  EXPECT_EQ(ConnectionsReceived(server) - before - 1, 1);
}

TEST(RedisClient, AConnectionMovedToAnotherLoopStillDropsTheRepliesNoOneWaitsFor) {
  test::RedisServer server;
  server.set("first", "1");
  server.set("second", "2");
  lib::async::Loops loops(2);
  Client client(must_parse(server.url("?pool_size=1&read_timeout=5s")));
  std::thread running([&] { loops.run(); });
  // On the first loop, a GET gives up behind a blocking pop and leaves its reply to come.
  std::promise<std::pair<Outcome<Reply>, Outcome<Reply>>> first_loop;
  // Both commands start on the same loop and share the single connection, with the GET queued
  // behind the pop.
  asio::co_spawn(
      loops[0],
      [&]() -> asio::awaitable<void> {
        std::optional<Outcome<Reply>> blocking;
        std::optional<Outcome<Reply>> impatient;
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
              std::vector<std::string> pop{"BLPOP", "empty", "1"};
              blocking.emplace(co_await client.command(std::move(pop)));
            },
            asio::detached);
        std::vector<std::string> get{"GET", "first"};
        impatient.emplace(
            co_await client.command(std::move(get), std::chrono::steady_clock::now() + 200ms));
        // The inner coroutine writes to a local of this one, so this one must not return before
        // the pop is answered. Waiting also leaves the connection without a command in progress,
        // so that it can move to the other loop.
        while (!blocking) {
          asio::steady_timer tick(co_await asio::this_coro::executor, 10ms);
          co_await tick.async_wait(asio::use_awaitable);
        }
        first_loop.set_value({std::move(*blocking), std::move(*impatient)});
      },
      asio::detached);
  const auto [blocking, impatient] = first_loop.get_future().get();
  ASSERT_TRUE(blocking.ok()) << blocking.error().message;
  ASSERT_FALSE(impatient.ok());
  EXPECT_EQ(impatient.error().kind, Kind::kDeadline);
  // The idle connection moves to the second loop with the reply of "first" still ahead of it.
  std::promise<Outcome<std::string>> second_loop;
  asio::co_spawn(
      loops[1],
      [&]() -> asio::awaitable<void> { second_loop.set_value(co_await client.get("second")); },
      asio::detached);
  // The single connection has to serve this command as well. A value of "1" would mean that the
  // abandoned reply was taken for this one.
  const Outcome<std::string> second = second_loop.get_future().get();
  loops.stop();
  running.join();
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(*second, "2");
}

TEST(RedisClient, AClosedSharedConnectionFailsEveryCommandOnItAndTheNextDials) {
  test::RedisServer server;
  server.set("k", "v");
  asio::io_context context;
  // Without retries the lost connection shows as the outcome of the commands themselves and is not
  // hidden by a second attempt.
  Client client(must_parse(server.url("?pool_size=1&max_retries=0&read_timeout=5s")));
  ASSERT_TRUE(Await(context, client.ping()).ok());
  std::vector<std::optional<Outcome<Reply>>> cut(3);
  // The pop blocks for 4 s, far longer than the 200 ms until the connections are cut, so the two
  // GETs behind it are still unanswered at that moment.
  Spawn(context, client, {"BLPOP", "empty", "4"}, cut[0]);
  Spawn(context, client, {"GET", "k"}, cut[1]);
  Spawn(context, client, {"GET", "k"}, cut[2]);
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer pause(co_await asio::this_coro::executor, 200ms);
        co_await pause.async_wait(asio::use_awaitable);
        // Closes the ordinary client connections from the server's side while three commands wait
        // on the shared one.
        server.cli({"CLIENT", "KILL", "TYPE", "normal"});
      },
      asio::detached);
  context.restart();
  context.run();
  for (const std::optional<Outcome<Reply>>& outcome : cut) {
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error().kind, Kind::kNetwork) << outcome->error().message;
  }
  // No retry is allowed here either, so this succeeds just if the dead connection has already left
  // the pool and a new one is dialled.
  const Outcome<std::string> next = Await(context, client.get("k"));
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(*next, "v");
}

TEST(RedisClient, UnixSocket) {
  test::RedisServer server({.unix_socket = true});
  server.set("k", "over the socket", 2);
  const Outcome<std::string> value = get("unix://" + server.socket_path() + "?db=2", "k");
  ASSERT_TRUE(value.ok()) << value.error().message;
  EXPECT_EQ(*value, "over the socket");
  const Outcome<std::string> absent = get("unix:///nonexistent/redis.sock?max_retries=0", "k");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().kind, Kind::kNetwork);
  EXPECT_FALSE(absent.error().refused_at.has_value());
}

TEST(RedisClient, TlsChecksTheCertificateAndTheHost) {
  test::RedisServer server({.tls = true});
  server.set("k", "secure");
  // Not trusted yet: the handshake fails.
  unsetenv("SSL_CERT_FILE");
  // The text after the prefix comes from the TLS library, so only the client's own part of the
  // message is compared.
  const Outcome<std::string> untrusted = get(server.url("?max_retries=0"), "k");
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().message.rfind("tls: handshake with localhost: ", 0), 0u)
      << untrusted.error().message;
  // The system store is taken from SSL_CERT_FILE when it is set.
  setenv("SSL_CERT_FILE", server.certificate_path().c_str(), 1);
  const std::string port = std::to_string(server.port());
  // The certificate has to match both the host name of the server's URL and the plain address
  // 127.0.0.1.
  for (const std::string& url : {server.url(), "rediss://127.0.0.1:" + port}) {
    SCOPED_TRACE(url);
    const Outcome<std::string> value = get(url, "k");
    ASSERT_TRUE(value.ok()) << value.error().message;
    EXPECT_EQ(*value, "secure");
  }
  // The certificate names neither this address nor another host name.
  const Outcome<std::string> wrong_host = get("rediss://[::1]:" + port + "?max_retries=0", "k");
  EXPECT_FALSE(wrong_host.ok());
  unsetenv("SSL_CERT_FILE");
}

// Four URLs vary which certificate options are given. With the authority and the client's
// certificate the value is read, by host name and by address; leaving out either one makes the
// command fail.
TEST(RedisClient, TlsTrustsTheCaOfSslCaCertsAndOffersTheClientCertificate) {
  // The server asks for a client certificate from its own authority.
  test::RedisServer server({.tls = true, .tls_client_certificates = true});
  server.set("k", "private");
  unsetenv("SSL_CERT_FILE");
  // One certificate file plays both parts: it is the authority that the client trusts and the
  // certificate that the client presents.
  const std::string ca = "?max_retries=0&ssl_ca_certs=" + server.certificate_path();
  const std::string client =
      "&ssl_certfile=" + server.certificate_path() + "&ssl_keyfile=" + server.key_path();
  const struct {
    std::string url;
    // An empty text matches the end of whatever message there is, so that case asks for a failure
    // without fixing its words.
    const char* failure;  // the end of the failure's text; none when served
  } cases[] = {
      {server.url(ca + client), nullptr},
      {"rediss://127.0.0.1:" + std::to_string(server.port()) + ca + client, nullptr},
      {server.url(ca), ""},  // no client certificate
      // The CA file is trusted, the system's store is not.
      {"rediss://127.0.0.1:" + std::to_string(server.port()) + "?max_retries=0" + client,
       "certificate verify failed (SSL routines): self-signed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Outcome<std::string> value = get(c.url, "k");
    if (c.failure == nullptr) {
      ASSERT_TRUE(value.ok()) << value.error().message;
      EXPECT_EQ(*value, "private");
      continue;
    }
    ASSERT_FALSE(value.ok());
    const std::string& message = value.error().message;
    const std::string end(c.failure);
    // The min keeps the start index from going below zero. For a message of 10 characters and an
    // expected end of 30, the plain difference would wrap around and substr would throw; this way
    // the comparison simply fails.
    EXPECT_EQ(message.substr(message.size() - std::min(message.size(), end.size())), end);
  }
}

// The attempt count of the service, INCR on one key.
Outcome<Reply> increment(asio::io_context& context, Client& client,
                         std::optional<lib::async::Deadline> deadline = std::nullopt) {
  // The number returned shows whether earlier increments have survived: a lost one gives a lower
  // number than expected, and one run twice a higher one.
  std::vector<std::string> incr{"INCR", "attempts"};
  return Await(context, client.command(std::move(incr), deadline));
}

// Node 0 starts as the primary and is killed; the client has to find node 1 through the sentinels,
// with the data intact and one failover counted. When node 0 returns as a replica, the client must
// stay with node 1.
TEST(RedisClient, FollowsThePrimaryOfASentinelSetThroughAFailover) {
  test::SentinelSet set;
  asio::io_context context;
  Client client(must_parse(set.url("?max_retries=1")));
  // The primary is looked up when a command needs it and not when the client is made, so before
  // the first command there is no endpoint to report.
  EXPECT_FALSE(client.primary_endpoint().has_value());
  std::vector<std::string> write{"SET", "record", "written before"};
  ASSERT_TRUE(Await(context, client.command(std::move(write))).ok());
  ASSERT_EQ(increment(context, client)->integer, 1);
  ASSERT_TRUE(client.primary_endpoint().has_value());
  EXPECT_EQ(client.primary_endpoint()->port(), set.node(0).port());
  set.replicate();

  // The kill comes after replicate(), because the checks below read the record and the count of 1
  // back from node 1.
  set.node(0).kill();
  // Every command ends within its deadline, failed as a store failure or answered from the new
  // primary; none reads a wrong value.
  std::vector<Kind> failures;
  std::optional<Outcome<std::string>> read;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  // Asks again and again, with one second for each command, until a read succeeds or a minute has
  // passed. The failures in between are kept to check their kinds.
  while (std::chrono::steady_clock::now() < give_up) {
    const auto started = std::chrono::steady_clock::now();
    Outcome<std::string> value = Await(context, client.get("record", started + 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);  // a deadline of 1 s, loaded machine
    if (value.ok()) {
      read.emplace(std::move(value));
      break;
    }
    failures.push_back(value.error().kind);
  }
  ASSERT_TRUE(read.has_value()) << "no answer after the failover";
  // The first star opens the optional, the second the outcome.
  EXPECT_EQ(**read, "written before");
  EXPECT_FALSE(failures.empty());  // the primary was gone for a while
  for (const Kind kind : failures) {
    // A nil or a server error here would mean that some node had answered without the data or the
    // role that the client needs.
    EXPECT_TRUE(kind == Kind::kNetwork || kind == Kind::kDeadline) << static_cast<int>(kind);
  }
  EXPECT_EQ(client.primary_endpoint()->port(), set.node(1).port());
  // Several commands may have failed, but the change of primary counts once.
  EXPECT_EQ(client.failovers(), 1u);
  EXPECT_EQ(increment(context, client)->integer, 2);  // the count goes on where it was

  // The old primary comes back as a replica of the new one: nothing changes for the client.
  ASSERT_TRUE(set.node(0).start_again());
  const auto linked_by = std::chrono::steady_clock::now() + 60s;
  // Waits until the returned node has its link to the new primary, for a minute at most. The
  // client writes in every round, so a wrong turn to the old node while it comes back would show
  // as a failed command.
  while (test::field_of(set.node(0).cli({"INFO", "replication"}), "master_link_status") != "up" &&
         std::chrono::steady_clock::now() < linked_by) {
    EXPECT_TRUE(increment(context, client).ok());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(test::field_of(set.node(0).cli({"INFO", "replication"}), "role"), "slave");
  const Outcome<Reply> later = increment(context, client);
  ASSERT_TRUE(later.ok()) << later.error().message;
  // The number of rounds above varies, so the exact count is unknown; it must merely have passed
  // the 2 seen before.
  EXPECT_GT(later->integer, 2);
  EXPECT_EQ(client.failovers(), 1u);
  EXPECT_EQ(client.primary_endpoint()->port(), set.node(1).port());
}

// Covers the time between a change of roles and the moment the sentinel notices. The client asks
// again, is sent to the same node, finds that it is a replica and fails the command instead of
// accepting that node as the primary.
TEST(RedisClient, APrimaryTurnedReplicaIsLeftForTheOneTheSentinelsNameNext) {
  test::SentinelSet set(1);
  asio::io_context context;
  Client client(must_parse(set.url()));
  ASSERT_EQ(increment(context, client)->integer, 1);
  set.replicate();
  // The operator swaps the roles by hand; the sentinel learns it from the nodes and names the
  // new primary only some seconds later, and the client has not been told of it.
  EXPECT_EQ(set.node(1).cli({"REPLICAOF", "NO", "ONE"}), "OK");
  EXPECT_EQ(set.node(0).cli({"REPLICAOF", "127.0.0.1", std::to_string(set.node(1).port())}), "OK");
  // This has to be a write: a replica would answer a GET as usual, and the change of roles would
  // go unnoticed.
  const Outcome<Reply> refused = increment(context, client);
  ASSERT_FALSE(refused.ok());
  // READONLY from the former primary had the client ask the sentinel again, whose answer the
  // server's role then contradicted.
  EXPECT_NE(refused.error().message.find("the server's role is slave"), std::string::npos)
      << refused.error().message;
}

}  // namespace
}  // namespace lib::redis
