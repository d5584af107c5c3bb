/*
 * Tests how the Redis client is set up and how passcode attempts are counted, against servers that
 * the tests start themselves. RedisClientDriver fills the shared utils::Redis, and the counting
 * functions are then awaited on a test's io_context. The order matters: connect first, await on
 * the context, and reset utils::Redis before that context is destroyed. Results are checked twice,
 * by the returned outcome and by asking the server directly for the keys and their expiry.
 */
#include "utils/redisdb.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "models/issuer_contract.hpp"
#include "tests/support/await.hpp"
#include "tests/support/printed.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/sentinel_set.hpp"

namespace {

namespace asio = boost::asio;

using test::Await;
using test::PrintedBy;

// The value of "k", read on the context, whose connections end with it.
lib::redis::Outcome<std::string> get_from(asio::io_context& context, lib::redis::Client& client) {
  return Await(context, client.get("k"));
}

TEST(RedisClientDriver, ConnectsBeforeTheContextRunsAndWatchesOneAddress) {
  test::RedisServer server;
  server.set("k", "v");
  // Nothing is expected to listen on either port, so connecting to one is refused. One of them is
  // handed to the driver as the watched address, the other serves as the counterexample.
  const std::uint16_t watched = test::RedisServer::free_port();
  const std::uint16_t other = test::RedisServer::free_port();
  asio::io_context context;
  EXPECT_EQ(PrintedBy([&] {
              utils::RedisClientDriver(server.url(), "localhost:" + std::to_string(watched));
            }),
            "Redis is ready\n");
  ASSERT_TRUE(utils::Redis);
  const lib::redis::Outcome<std::string> value = get_from(context, *utils::Redis);
  ASSERT_TRUE(value.ok()) << value.error().message;
  EXPECT_EQ(*value, "v");

  const struct {
    std::uint16_t port;
    bool watched;
  } cases[] = {{watched, true}, {other, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // A separate client for each port, with retries off, so that the first refusal is the error
    // that comes back.
    lib::redis::Client client(
        *lib::redis::parse_url("redis://127.0.0.1:" + std::to_string(c.port) + "?max_retries=0"));
    const lib::redis::Outcome<std::string> refused = get_from(context, client);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(utils::IsWatchedRedisRefusal(refused.error()), c.watched);
  }
  // A nil reply is an answer from a server and carries no endpoint, so it cannot count as a
  // refusal by the watched address.
  EXPECT_FALSE(utils::IsWatchedRedisRefusal(
      lib::redis::CommandError{lib::redis::CommandError::Kind::kNil, "redis: nil", std::nullopt}));
  utils::Redis.reset();  // its connections belong to this test's context
}

using utils::OTPAttempt;

// The record limit lies above the address budget: with 5 and 3, a run of guesses at one address
// spends the address first, even on a single record.
constexpr utils::PasscodeLimits kLimits{
    .per_record = 5, .max_failures = 3, .failure_window = std::chrono::minutes(10)};

// Takes one attempt and returns its verdict. A failed command is recorded as a test failure, and
// kCompare is then returned merely to have a value, so a caller's own check may still pass.
OTPAttempt attempt_on(asio::io_context& context, const std::string& email, std::uint64_t counter,
                      utils::PasscodeLimits limits = kLimits) {
  const lib::redis::Outcome<OTPAttempt> counted =
      Await(context, utils::CountOTPAttempt(email, counter, limits, std::nullopt));
  EXPECT_TRUE(counted.ok()) << counted.error().message;
  return counted.ok() ? *counted : OTPAttempt::kCompare;
}

// Gives each test a fresh server with a connected client. TearDown drops the client while the
// context and the server still exist, since members are destroyed only after it.
class CountOTPAttemptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrintedBy([&] { utils::RedisClientDriver(server.url()); });
  }
  void TearDown() override { utils::Redis.reset(); }

  // TTL answers -1 for a key without expiry and -2 for a missing key, so a positive result proves
  // both that the key exists and that it will expire.
  int ttl(const std::string& key) { return std::stoi(server.cli({"TTL", key})); }

  test::RedisServer server;
  asio::io_context context;
};

TEST_F(CountOTPAttemptTest, CountsPerAddressAndCounterAndExpiresADayAfterTheFirst) {
  // With max_failures left at its default no budget per address applies, so the record limit can
  // be seen on its own.
  const utils::PasscodeLimits unbudgeted{.per_record = 3};
  for (int n = 1; n <= 3; ++n)
    EXPECT_EQ(attempt_on(context, "a@x.test", 7, unbudgeted), OTPAttempt::kCompare);
  // Attempts 1 to 3 are within the limit and the fourth is over it. The fourth is still counted,
  // which is why the key holds 4 and not 3.
  EXPECT_EQ(attempt_on(context, "a@x.test", 7, unbudgeted), OTPAttempt::kRecordSpent);
  EXPECT_EQ(server.cli({"GET", "otp-attempts:a@x.test:7"}), "4");
  // The expiry is a day in seconds; the lower bound leaves a minute for a slow run.
  EXPECT_GT(ttl("otp-attempts:a@x.test:7"), 86400 - 60);
  EXPECT_LE(ttl("otp-attempts:a@x.test:7"), 86400);
  // Without a budget nothing is counted per address.
  EXPECT_EQ(server.cli({"EXISTS", "otp-failures:a@x.test"}), "0");

  // Another record's counter, or another address, starts a count of its own.
  EXPECT_EQ(attempt_on(context, "a@x.test", 8, unbudgeted), OTPAttempt::kCompare);
  EXPECT_EQ(attempt_on(context, "b@x.test", 7, unbudgeted), OTPAttempt::kCompare);
  EXPECT_EQ(server.cli({"GET", "otp-attempts:a@x.test:8"}), "1");
}

TEST_F(CountOTPAttemptTest, TheBudgetSpansRecordsAndStopsBeforeAnythingIsCounted) {
  EXPECT_EQ(attempt_on(context, "a@x.test", 1), OTPAttempt::kCompare);
  EXPECT_EQ(attempt_on(context, "a@x.test", 1), OTPAttempt::kCompare);
  // Two attempts on record 1 and one on record 2 add up to 3 for the address, though neither
  // record comes near its own limit of 5.
  EXPECT_EQ(attempt_on(context, "a@x.test", 2), OTPAttempt::kCompare);
  EXPECT_EQ(server.cli({"GET", "otp-failures:a@x.test"}), "3");
  // PTTL answers in milliseconds, so the ten-minute window is 600000, again with a minute of
  // slack.
  const int window = std::stoi(server.cli({"PTTL", "otp-failures:a@x.test"}));
  EXPECT_GT(window, 600000 - 60000);
  EXPECT_LE(window, 600000);

  // Spent: a new record brings no guess, and neither count moves.
  EXPECT_EQ(attempt_on(context, "a@x.test", 3), OTPAttempt::kAddressSpent);
  EXPECT_EQ(server.cli({"GET", "otp-failures:a@x.test"}), "3");
  EXPECT_EQ(server.cli({"EXISTS", "otp-attempts:a@x.test:3"}), "0");
  // Another address keeps its own budget.
  EXPECT_EQ(attempt_on(context, "b@x.test", 1), OTPAttempt::kCompare);
}

TEST_F(CountOTPAttemptTest, AMatchGivesItsFailureBackAndActivationClearsTheRun) {
  EXPECT_EQ(attempt_on(context, "a@x.test", 1), OTPAttempt::kCompare);
  EXPECT_EQ(attempt_on(context, "a@x.test", 1), OTPAttempt::kCompare);
  // An attempt is counted as a failure before the passcode is compared, so a match has to take one
  // back: 2 becomes 1.
  ASSERT_TRUE(Await(context, utils::GiveBackOTPFailure("a@x.test", std::nullopt)).ok());
  EXPECT_EQ(server.cli({"GET", "otp-failures:a@x.test"}), "1");
  EXPECT_GT(ttl("otp-failures:a@x.test"), 0) << "the window is kept";

  // Clearing removes the key itself instead of setting it to 0, so EXISTS answers 0.
  ASSERT_TRUE(Await(context, utils::ClearOTPFailures("a@x.test", std::nullopt)).ok());
  EXPECT_EQ(server.cli({"EXISTS", "otp-failures:a@x.test"}), "0");
  // A count that is gone stays gone: no -1 without an expiry.
  ASSERT_TRUE(Await(context, utils::GiveBackOTPFailure("a@x.test", std::nullopt)).ok());
  EXPECT_EQ(server.cli({"EXISTS", "otp-failures:a@x.test"}), "0");
}

TEST_F(CountOTPAttemptTest, ACountThatCannotBeTakenIsAFailureNeverAPass) {
  // The first case breaks the count per record with the budget off, the second the count per
  // address with it on, so each of the two counters is seen to fail.
  const struct {
    const char* key;
    utils::PasscodeLimits limits;
  } cases[] = {{"otp-attempts:c@x.test:7", {.per_record = 5}}, {"otp-failures:c@x.test", kLimits}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    server.cli({"FLUSHALL"});
    // Redis cannot increment a text that is no integer and answers with an error, which must reach
    // the caller as kServer and not as a verdict.
    server.set(c.key, "not a number");
    const lib::redis::Outcome<OTPAttempt> refused =
        Await(context, utils::CountOTPAttempt("c@x.test", 7, c.limits, std::nullopt));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, lib::redis::CommandError::Kind::kServer);
  }
}

// Builds a refusal by hand, so that the addresses of running servers can be tested without
// stopping them.
lib::redis::CommandError refused_at(std::uint16_t port) {
  return lib::redis::CommandError{
      lib::redis::CommandError::Kind::kNetwork, "refused",
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)};
}

TEST(RedisClientDriver, AgainstSentinelsWatchesThePrimaryTheyName) {
  test::SentinelSet set(1);
  set.node(0).set("k", "from the primary");
  set.replicate();
  asio::io_context context;
  EXPECT_EQ(PrintedBy([&] { utils::RedisClientDriver(set.url()); }), "Redis is ready\n");
  const lib::redis::Outcome<std::string> value = get_from(context, *utils::Redis);
  ASSERT_TRUE(value.ok()) << value.error().message;
  EXPECT_EQ(*value, "from the primary");
  // With no watched address given, the primary's is taken: node 0 matches, while the other node
  // and the sentinel do not.
  EXPECT_TRUE(utils::IsWatchedRedisRefusal(refused_at(set.node(0).port())));
  EXPECT_FALSE(utils::IsWatchedRedisRefusal(refused_at(set.node(1).port())));
  EXPECT_FALSE(utils::IsWatchedRedisRefusal(refused_at(set.sentinel(0).port())));
  utils::Redis.reset();

  // A watched address that is set stands, whichever primary the sentinels name.
  PrintedBy([&] {
    utils::RedisClientDriver(set.url(), "127.0.0.1:" + std::to_string(set.node(1).port()));
  });
  // The client still connects through the sentinels; the explicit address changes only which
  // refusals count as watched.
  ASSERT_TRUE(get_from(context, *utils::Redis).ok());
  EXPECT_FALSE(utils::IsWatchedRedisRefusal(refused_at(set.node(0).port())));
  EXPECT_TRUE(utils::IsWatchedRedisRefusal(refused_at(set.node(1).port())));
  utils::Redis.reset();
}

TEST(RedisClientDriver, FailuresStopTheProcess) {
  const std::string closed =
      "redis://127.0.0.1:" + std::to_string(test::RedisServer::free_port()) + "?max_retries=0";
  // EXPECT_EXIT runs the call in a child process, so the exit with code 2 does not end the tests.
  // The pattern lets any lines stand between the panic and the closing line, and its end anchor
  // makes that line the last one.
  EXPECT_EXIT(utils::RedisClientDriver(closed), testing::ExitedWithCode(2),
              "panic: dial tcp 127.0.0.1:[0-9]+: connect: connection refused\n(.|\n)*"
              " Redis at 127.0.0.1:[0-9]+ \\(REDIS_URI\\): connection refused\n$");
  // Sentinels that all refuse are the same store failure, with a text that names them.
  const std::string first = std::to_string(test::RedisServer::free_port());
  // Two ports, because the message must list both sentinels in the order of the URL, each with its
  // own cause.
  const std::string second = std::to_string(test::RedisServer::free_port());
  EXPECT_EXIT(utils::RedisClientDriver("redis-sentinel://127.0.0.1:" + first +
                                       ",127.0.0.1:" + second + "#mymaster"),
              testing::ExitedWithCode(2),
              "panic: redis: no primary of \"mymaster\" from the sentinels 127.0.0.1:" + first +
                  ", 127.0.0.1:" + second + ": sentinel 127.0.0.1:" + first +
                  ": dial tcp 127.0.0.1:" + first +
                  ": connect: connection refused; sentinel 127.0.0.1:" + second +
                  "(.|\n)* Redis at \"mymaster\" of the sentinels 127.0.0.1:" + first +
                  ",127.0.0.1:" + second + " \\(REDIS_URI\\): connection refused");
  // The expected text is about the option and not about a connection: a URL that does not parse
  // stops the process too.
  EXPECT_EXIT(utils::RedisClientDriver("redis://h?nope=1"), testing::ExitedWithCode(2),
              "panic: redis: unexpected option: nope");
}

}  // namespace
