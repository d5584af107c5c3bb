/*
 * Runs ask_primary and confirm_primary against live servers from test::SentinelSet. The first asks
 * one sentinel for the address of the master named in the options; the second connects to an
 * address and passes only if the server there says that it is the primary. Options come from the
 * set's URL through set_of, and run drives each coroutine to its end on a fresh context, so no
 * connection carries over from one call to the next.
 */
#include "lib/redis/sentinel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "tests/support/await.hpp"
#include "tests/support/sentinel_set.hpp"

namespace lib::redis {
namespace {

namespace asio = boost::asio;
using Kind = CommandError::Kind;

// On a context of its own, which ends the connections that the task leaves.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context context;
  return test::Await(context, std::move(task));
}

// EXPECT is used because ASSERT returns without a value, which does not compile in a function that
// returns Options. A failed parse is therefore recorded and the caller gets default options.
Options set_of(const std::string& url) {
  lib::Result<Options> parsed = parse_url(url);
  EXPECT_TRUE(parsed.ok()) << parsed.error().message;
  return parsed.ok() ? *parsed : Options{};
}

TEST(AskPrimary, TheSentinelNamesThePrimaryOfItsMasterAndNoOther) {
  test::SentinelSet set(1);
  const Options options = set_of(set.url());
  const Outcome<Address> named = run(ask_primary(options, nullptr, options.sentinels.front()));
  ASSERT_TRUE(named.ok()) << named.error().message;
  EXPECT_EQ(*named, (Address{"127.0.0.1", set.node(0).port()}));

  // Only the name changes in the copy, so the same sentinel is asked and the error can come only
  // from the master it does not know.
  Options unknown = options;
  unknown.master_name = "other";
  const Outcome<Address> none = run(ask_primary(unknown, nullptr, unknown.sentinels.front()));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, Kind::kServer);
  EXPECT_EQ(none.error().message, "redis: the sentinel knows no master \"other\"");

  // Sentinels take their own password only, never the data nodes'.
  EXPECT_EQ(set.sentinel(0).cli({"ACL", "SETUSER", "default", ">sentinel-secret"}), "OK");
  // The ACL command above gives the running sentinel's default user a password, so the calls
  // without one had to come first. Each row then opens a new connection: with sentinel_password in
  // the URL the sentinel answers, and with the plain URL it must not.
  for (const auto& [suffix, answers] :
       {std::pair<std::string, bool>{"?sentinel_password=sentinel-secret", true}, {"", false}}) {
    SCOPED_TRACE(suffix);
    const Options guarded = set_of(set.url(suffix));
    const Outcome<Address> asked = run(ask_primary(guarded, nullptr, guarded.sentinels.front()));
    EXPECT_EQ(asked.ok(), answers) << (asked.ok() ? "" : asked.error().message);
  }
}

// Three addresses give three outcomes: node 0 is the primary and yields its endpoint, node 1 is
// reachable but reports the role slave, and the last port has no listener. The replica shows that
// a successful connection alone is not enough.
TEST(ConfirmPrimary, OnlyAServerThatSaysItIsThePrimaryPasses) {
  test::SentinelSet set(1);
  const Options options = set_of(set.url());
  const Outcome<boost::asio::ip::tcp::endpoint> primary =
      run(confirm_primary(options, nullptr, Address{"127.0.0.1", set.node(0).port()}));
  ASSERT_TRUE(primary.ok()) << primary.error().message;
  EXPECT_EQ(primary->port(), set.node(0).port());

  const Outcome<boost::asio::ip::tcp::endpoint> replica =
      run(confirm_primary(options, nullptr, Address{"127.0.0.1", set.node(1).port()}));
  ASSERT_FALSE(replica.ok());
  EXPECT_EQ(replica.error().kind, Kind::kServer);
  EXPECT_EQ(replica.error().message, "redis: the server's role is slave");

  const std::uint16_t closed = test::RedisServer::free_port();
  const Outcome<boost::asio::ip::tcp::endpoint> refused =
      run(confirm_primary(options, nullptr, Address{"127.0.0.1", closed}));
  ASSERT_FALSE(refused.ok());
  // refused_at is an optional that carries the endpoint which refused the connection, so its
  // presence is asserted before the port is read through it.
  ASSERT_TRUE(refused.error().refused_at.has_value()) << refused.error().message;
  EXPECT_EQ(refused.error().refused_at->port(), closed);
}

}  // namespace
}  // namespace lib::redis
