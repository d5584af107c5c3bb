#include "lib/redis/sentinel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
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

Reply text(std::string value) {
  return Reply{.type = Reply::Type::kBulkString, .text = std::move(value)};
}

Reply message(Reply::Type type, std::string channel, std::string payload) {
  return Reply{.type = type,
               .elements = {text("message"), text(std::move(channel)), text(std::move(payload))}};
}

TEST(SwitchedTo, ReadsTheNewAddressOfItsOwnMasterOnly) {
  const struct {
    const char* what;
    Reply message;
    std::optional<Address> expected;
  } cases[] = {
      {"array", message(Reply::Type::kArray, "+switch-master", "mymaster 10.0.0.1 6379 ::1 6380"),
       Address{"::1", 6380}},
      {"push", message(Reply::Type::kPush, "+switch-master", "mymaster 10.0.0.1 1 10.0.0.2 2"),
       Address{"10.0.0.2", 2}},
      {"another master", message(Reply::Type::kArray, "+switch-master", "other a 1 b 2"),
       std::nullopt},
      {"a prefix of the name", message(Reply::Type::kArray, "+switch-master", "my a 1 b 2"),
       std::nullopt},
      {"another channel", message(Reply::Type::kArray, "+sdown", "mymaster a 1 b 2"), std::nullopt},
      {"fields missing", message(Reply::Type::kArray, "+switch-master", "mymaster a 1 b"),
       std::nullopt},
      {"a bad port", message(Reply::Type::kArray, "+switch-master", "mymaster a 1 b 70000"),
       std::nullopt},
      {"the confirmation",
       Reply{.type = Reply::Type::kPush,
             .elements = {text("subscribe"), text("+switch-master"),
                          Reply{.type = Reply::Type::kInteger, .integer = 1}}},
       std::nullopt},
      {"a pong", Reply{.type = Reply::Type::kSimpleString, .text = "PONG"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(switched_to(c.message, "mymaster"), c.expected);
  }
}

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

  Options unknown = options;
  unknown.master_name = "other";
  const Outcome<Address> none = run(ask_primary(unknown, nullptr, unknown.sentinels.front()));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, Kind::kServer);
  EXPECT_EQ(none.error().message, "redis: the sentinel knows no master \"other\"");

  // Sentinels take their own password only, never the data nodes'.
  EXPECT_EQ(set.sentinel(0).cli({"ACL", "SETUSER", "default", ">sentinel-secret"}), "OK");
  for (const auto& [suffix, answers] :
       {std::pair<std::string, bool>{"?sentinel_password=sentinel-secret", true}, {"", false}}) {
    SCOPED_TRACE(suffix);
    const Options guarded = set_of(set.url(suffix));
    const Outcome<Address> asked = run(ask_primary(guarded, nullptr, guarded.sentinels.front()));
    EXPECT_EQ(asked.ok(), answers) << (asked.ok() ? "" : asked.error().message);
  }
}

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
  ASSERT_TRUE(refused.error().refused_at.has_value()) << refused.error().message;
  EXPECT_EQ(refused.error().refused_at->port(), closed);
}

}  // namespace
}  // namespace lib::redis
