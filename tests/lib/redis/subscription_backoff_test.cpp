#include "lib/redis/subscription_backoff.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace lib::redis {
namespace {

using namespace std::chrono_literals;
using Clock = SubscriptionBackoff::Clock;

const Clock::time_point kStart = Clock::time_point() + 1h;

TEST(SubscriptionBackoff, EachFailureDoublesTheSentinelsPauseUpToFiveSecondsWithJitter) {
  SubscriptionBackoff backoff(1);
  Clock::time_point now = kStart;
  const struct {
    Clock::duration held;
    Clock::duration upper;  // the pause is drawn from the upper half of this
  } steps[] = {
      {0ms, 100ms},
      {0ms, 200ms},
      {0ms, 400ms},
      {0ms, 800ms},
      {0ms, 1600ms},
      {0ms, 3200ms},
      {0ms, 5000ms},
      {0ms, 5000ms},
      {4999ms, 5000ms},
      // A subscription that lasted starts the doubling again.
      {5s, 100ms},
      {0ms, 200ms},
      {30min, 100ms},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(step.upper).count());
    backoff.ended(0, step.held, now);
    const SubscriptionBackoff::Next next = backoff.next(0, now);
    EXPECT_EQ(next.index, 0u);
    EXPECT_GE(next.at - now, step.upper / 2);
    EXPECT_LE(next.at - now, step.upper);
    now = next.at;
  }
}

TEST(SubscriptionBackoff, TheJitterSpreadsThePauses) {
  bool differ = false;
  Clock::duration first{};
  for (int i = 0; i < 20 && !differ; ++i) {
    SubscriptionBackoff fresh(1);
    fresh.ended(0, 0ms, kStart);
    const Clock::duration pause = fresh.next(0, kStart).at - kStart;
    if (i == 0) first = pause;
    differ = pause != first;
  }
  EXPECT_TRUE(differ);
}

TEST(SubscriptionBackoff, TheOtherSentinelsAreTakenInTurnWhileOneWaits) {
  SubscriptionBackoff backoff(3);
  // At first every sentinel is ready, the one after the last asked first.
  EXPECT_EQ(backoff.next(2, kStart).index, 0u);
  EXPECT_EQ(backoff.next(0, kStart).index, 1u);
  backoff.ended(0, 0ms, kStart);
  EXPECT_EQ(backoff.next(0, kStart).index, 1u);
  backoff.ended(1, 0ms, kStart);
  backoff.ended(1, 0ms, kStart);  // sentinel 1 now waits longer than sentinel 0
  const SubscriptionBackoff::Next third = backoff.next(1, kStart);
  EXPECT_EQ(third.index, 2u);
  EXPECT_EQ(third.at, kStart);
  backoff.ended(2, 0ms, kStart);
  backoff.ended(2, 0ms, kStart);
  backoff.ended(2, 0ms, kStart);
  // All wait: the one whose pause ends first, at its end.
  const SubscriptionBackoff::Next earliest = backoff.next(2, kStart);
  EXPECT_EQ(earliest.index, 0u);
  EXPECT_GT(earliest.at, kStart);
  EXPECT_LE(earliest.at, kStart + 100ms);
  // Past every pause, the turn goes on from the last one asked.
  EXPECT_EQ(backoff.next(0, kStart + 1s).index, 1u);
}

}  // namespace
}  // namespace lib::redis
