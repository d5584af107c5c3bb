#include "lib/http/next_request_read.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lib::http {
namespace {

constexpr unsigned kInterval = NextRequestRead::kProbeInterval;

// The decisions of the next `count` reads, "y" for a yield and "r" for a read at once, with
// every yield finding a request or not as `found` says.
std::string decisions(NextRequestRead& policy, unsigned count, bool found) {
  std::string out;
  for (unsigned i = 0; i < count; ++i) {
    const bool yield = policy.yield_first();
    out += yield ? 'y' : 'r';
    if (yield) policy.yielded(found);
  }
  return out;
}

TEST(NextRequestRead, ProbesEveryIntervalUntilAYieldFindsARequest) {
  NextRequestRead policy;
  const std::string probe_round = std::string(kInterval - 1, 'r') + "y";
  EXPECT_EQ(decisions(policy, 2 * kInterval, false), probe_round + probe_round);
  EXPECT_EQ(decisions(policy, kInterval, true), probe_round);
  EXPECT_EQ(decisions(policy, 3 * kInterval, true), std::string(3 * kInterval, 'y'));
}

// Yields go on while more of them found a request than found none, so that misses among finds
// keep the loop yielding; once the misses have used up the finds, the loop reads at once again.
TEST(NextRequestRead, YieldsGoOnWhileMoreOfThemFindARequestThanNot) {
  NextRequestRead policy;
  (void)decisions(policy, kInterval, true);  // the probe finds: one find ahead
  (void)decisions(policy, 9, true);          // ten ahead
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(decisions(policy, 1, false), "y");
    EXPECT_EQ(decisions(policy, 1, true), "y");
  }
  EXPECT_EQ(decisions(policy, 10, false), std::string(10, 'y'));
  EXPECT_EQ(decisions(policy, kInterval, false), std::string(kInterval - 1, 'r') + "y");
}

// However long the loop kept finding requests, a run of kMostCredit misses ends the yielding.
TEST(NextRequestRead, TheFindsRememberedAreBounded) {
  constexpr unsigned kMost = NextRequestRead::kMostCredit;
  NextRequestRead policy;
  (void)decisions(policy, kInterval, true);
  (void)decisions(policy, 4 * kMost, true);
  EXPECT_EQ(decisions(policy, kMost, false), std::string(kMost, 'y'));
  EXPECT_EQ(decisions(policy, kInterval, false), std::string(kInterval - 1, 'r') + "y");
}

}  // namespace
}  // namespace lib::http
