/*
 * Checks how a Primary finds the current Redis primary through its sentinels, holds on to what it
 * found and learns of a move. The tests build Options from a sentinel URL and run each search to
 * its end through locate(), which hands back connection options with a generation. That generation
 * ties the parts together: lost() takes it to say which finding failed, and zero stands for
 * nothing found at present. The watch on the sentinels outlives the context of a search, so a
 * later move shows in moves(), endpoint() and the observer without another locate(). One table
 * apart from this fixes which command errors hint at a lost primary.
 */
#include "lib/redis/primary.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/await.hpp"
#include "tests/support/sentinel_set.hpp"

namespace lib::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = CommandError::Kind;

// A URL that does not parse fails the test without stopping it, and default Options are returned
// so that the caller can go on. The message is streamed only when the expectation fails, so
// error() is not asked of a good result.
Options set_of(const std::string& url) {
  lib::Result<Options> parsed = parse_url(url);
  EXPECT_TRUE(parsed.ok()) << parsed.error().message;
  return parsed.ok() ? *parsed : Options{};
}

// On a context of its own, which ends the sentinel connections that the search leaves.
Outcome<Primary::Located> locate(Primary& primary, TimePoint deadline = kNoDeadline) {
  asio::io_context context;
  return test::Await(context, primary.locate(deadline));
}

// Server errors are told apart by the start of their text: "READONLY You can't..." counts as a
// loss, while "ERR READONLY..." does not, since the word stands later. The caller's own deadline
// and a full pool say nothing about the server, so they must not set off a new search.
TEST(SuggestsPrimaryLost, TheTransportAndTheServersThatAreNoPrimary) {
  const struct {
    Kind kind;
    const char* message;
    bool lost;
  } cases[] = {
      {Kind::kNetwork, "redis: read: end of file", true},
      {Kind::kTimeout, "redis: read timeout", true},
      {Kind::kServer, "READONLY You can't write against a read only replica.", true},
      {Kind::kServer, "LOADING Redis is loading the dataset in memory", true},
      {Kind::kServer, "MASTERDOWN Link with MASTER is down", true},
      {Kind::kServer, "WRONGTYPE Operation against a key holding the wrong kind of value", false},
      {Kind::kServer, "ERR READONLY is not a prefix here", false},
      {Kind::kDeadline, "redis: deadline exceeded", false},
      {Kind::kPool, "redis: connection pool timeout", false},
      {Kind::kProtocol, "redis: protocol error: bad", false},
      {Kind::kNil, "redis: nil", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(suggests_primary_lost(CommandError{c.kind, c.message, std::nullopt}), c.lost);
  }
}

TEST(Primary, LocatesThePrimaryThatTheSentinelsNameAndKeepsItUntilItIsLost) {
  test::SentinelSet set;
  Primary primary(set_of(set.url("/3")), nullptr);
  EXPECT_EQ(primary.generation(), 0u);
  EXPECT_FALSE(primary.endpoint().has_value());
  const Outcome<Primary::Located> first = locate(primary);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->options.host, "127.0.0.1");
  EXPECT_EQ(first->options.port, set.node(0).port());
  EXPECT_EQ(first->options.db, 3);
  // The options given out point straight at the server found; with the sentinels left in, they
  // would still describe a set to search rather than one server.
  EXPECT_TRUE(first->options.sentinels.empty());
  EXPECT_NE(first->generation, 0u);
  EXPECT_EQ(primary.generation(), first->generation);
  ASSERT_TRUE(primary.endpoint().has_value());
  EXPECT_EQ(primary.endpoint()->port(), set.node(0).port());

  // A loss reported for an earlier generation changes nothing; one for this generation has the
  // primary found again, under a generation of its own, and is no move.
  primary.lost(first->generation + 1);
  // The number reported was one above the current generation. Any mismatch must leave the finding
  // alone, or a late report from an old connection would throw away a fresh primary.
  EXPECT_EQ(primary.generation(), first->generation);
  primary.lost(first->generation);
  EXPECT_EQ(primary.generation(), 0u);
  EXPECT_EQ(primary.endpoint()->port(), set.node(0).port());  // still the one watched
  const Outcome<Primary::Located> again = locate(primary);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->options.port, set.node(0).port());
  // Generations go on counting across the loss, although generation() read 0 in between: if the
  // first was 1, this one is at least 2. Reusing a number would let an old loss report match the
  // new finding.
  EXPECT_GT(again->generation, first->generation);
  EXPECT_EQ(primary.moves(), 0u);
}

TEST(Primary, ASentinelThatDoesNotAnswerIsSkippedAfterASecond) {
  test::SentinelSet set;
  set.sentinel(0).freeze();
  Primary primary(set_of(set.url()), nullptr);
  const auto started = std::chrono::steady_clock::now();
  const Outcome<Primary::Located> found = locate(primary);
  const auto took = std::chrono::steady_clock::now() - started;
  // Thawed before the first ASSERT, because a failed ASSERT returns from the test at once and
  // would leave the sentinel frozen.
  set.sentinel(0).thaw();
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(found->options.port, set.node(0).port());
  // The lower bound shows that the frozen sentinel really was asked first and waited for; the
  // upper one leaves room for a slow machine, but not for several such waits.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);
}

TEST(Primary, AServerNamedThatIsNotThePrimaryIsPassedOver) {
  // A sentinel whose view is stale names a server that is a replica now.
  test::RedisServer former;
  test::RedisServer demoted(
      {.extra_args = {"--replicaof", "127.0.0.1", std::to_string(former.port())}});
  test::RedisServer stale({.sentinel_config = test::sentinel_config(demoted.port(), 2)});
  test::SentinelSet set(1);
  // The stale sentinel stands first in the list, so the search meets the replica before it reaches
  // the sentinel that names the real primary.
  Primary primary(set_of("redis-sentinel://127.0.0.1:" + std::to_string(stale.port()) +
                         ",127.0.0.1:" + std::to_string(set.sentinel(0).port()) + "#mymaster"),
                  nullptr);
  const Outcome<Primary::Located> found = locate(primary);
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(found->options.port, set.node(0).port());
}

TEST(Primary, WhenNoSentinelAnswersTheFailureNamesThemAll) {
  const std::string first = std::to_string(test::RedisServer::free_port());
  const std::string second = std::to_string(test::RedisServer::free_port());
  Primary primary(set_of("redis-sentinel://127.0.0.1:" + first + ",127.0.0.1:" + second + "#m"),
                  nullptr);
  const Outcome<Primary::Located> found = locate(primary);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().kind, Kind::kNetwork);
  // The text names the set, then all addresses in URL order, then the cause for each sentinel,
  // joined by "; ". Both causes must be there, so the second failure may not replace the first.
  EXPECT_EQ(found.error().message,
            "redis: no primary of \"m\" from the sentinels 127.0.0.1:" + first + ", 127.0.0.1:" +
                second + ": sentinel 127.0.0.1:" + first + ": dial tcp 127.0.0.1:" + first +
                ": connect: connection refused; sentinel 127.0.0.1:" + second +
                ": dial tcp 127.0.0.1:" + second + ": connect: connection refused");
  EXPECT_FALSE(found.error().refused_at.has_value());  // a sentinel is not the primary

  // The caller's deadline ends its wait, whatever the discovery does meanwhile.
  const auto started = std::chrono::steady_clock::now();
  // The clock is already running when this server starts, so its start counts against both the 200
  // ms deadline and the 900 ms bound below.
  test::RedisServer silent;
  silent.freeze();
  Primary waiting(set_of("redis-sentinel://127.0.0.1:" + std::to_string(silent.port()) + "#m"),
                  nullptr);
  const Outcome<Primary::Located> late = locate(waiting, started + 200ms);
  silent.thaw();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, Kind::kDeadline);
  // 900 ms is less than the wait that a frozen sentinel costs in the test above, so only the
  // deadline can have ended this search in time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
}

TEST(Primary, FollowsTheMoveThatASentinelAnnouncesWithoutAFailureOfItsOwn) {
  test::SentinelSet set;
  Primary primary(set_of(set.url()), nullptr);
  std::mutex mutex;
  std::vector<Address> told;
  primary.set_move_observer([&](const Address& to) {
    // The observer is called while the test thread sleeps in the loop below, hence on another
    // thread, and the vector needs the lock on both sides.
    std::lock_guard lock(mutex);
    told.push_back(to);
  });
  const Outcome<Primary::Located> before = locate(primary);
  ASSERT_TRUE(before.ok()) << before.error().message;
  // The kill below must hit the server that was located, or there would be no move to follow.
  ASSERT_EQ(before->options.port, set.node(0).port());

  set.node(0).kill();
  ASSERT_TRUE(set.wait_named(set.node(1).port(), 60s)) << "the sentinels did not fail over";
  // No command failed and nothing was reported lost: the subscription alone tells the move.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (primary.moves() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(primary.moves(), 1u);
  ASSERT_TRUE(primary.endpoint().has_value());
  EXPECT_EQ(primary.endpoint()->port(), set.node(1).port());
  const Outcome<Primary::Located> after = locate(primary);
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_EQ(after->options.port, set.node(1).port());
  EXPECT_GT(after->generation, before->generation);
  std::lock_guard lock(mutex);
  // A single entry also shows that the first finding, at node 0, was not told as a move.
  EXPECT_EQ(told, (std::vector<Address>{{"127.0.0.1", set.node(1).port()}}));
}

}  // namespace
}  // namespace lib::redis
