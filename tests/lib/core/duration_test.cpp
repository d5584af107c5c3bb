#include "lib/core/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace lib {
namespace {

using namespace std::chrono_literals;

TEST(Duration, SecondsOrUnitsAndZeroSwitchesOff) {
  const struct {
    const char* text;
    Limit expected;
  } cases[] = {
      {"1", 1s},        {"+2", 2s},       {"0", Limit()},
      {"-5", Limit()},  {"1m30s", 90s},   {"1.5s", 1500ms},
      {"300ms", 300ms}, {"10us", 10us},   {"7ns", 7ns},
      {"2h", 2h},       {".5m", 30s},     {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0s", Limit()},  {"-1s", Limit()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const lib::Result<Limit> parsed = parse_duration(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected);
  }
  for (const char* bad :
       {"", "-", "1.", "s", "1ss", "1 s", "1s-", "9999999999999h", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_duration(bad).ok());
  }
}

TEST(Duration, DeadlineAfterALimitThatStartsNow) {
  using Clock = std::chrono::steady_clock;
  EXPECT_EQ(deadline_after(Limit()), Clock::time_point::max());
  EXPECT_EQ(deadline_after(Limit(std::chrono::nanoseconds::max())), Clock::time_point::max());
  const Clock::time_point before = Clock::now();
  const Clock::time_point deadline = deadline_after(Limit(2s));
  EXPECT_GE(deadline, before + 2s);
  EXPECT_LE(deadline, Clock::now() + 2s);
}

}  // namespace
}  // namespace lib
