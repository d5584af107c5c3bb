#include "lib/core/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

namespace {

using namespace std::chrono_literals;

TEST(Clock, FormatShowsFractionZoneAndMonotonicReading) {
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  tzset();
  const auto epoch = std::chrono::system_clock::time_point{};
  lib::clock::Instant instant{epoch + 1'700'000'000s + 120ms, lib::clock::now().mono};
  const std::string text = lib::clock::format(instant);
  EXPECT_TRUE(
      std::regex_match(text, std::regex(R"(2023-11-14 22:13:20\.12 \+0000 UTC m=\+\d+\.\d{9})")))
      << text;
  instant.wall = epoch + 1'700'000'000s;
  EXPECT_TRUE(std::regex_match(lib::clock::format(instant),
                               std::regex(R"(2023-11-14 22:13:20 \+0000 UTC m=\+\d+\.\d{9})")));
  EXPECT_EQ(lib::clock::unix_seconds(epoch - 1ms), -1);
}

TEST(Clock, UtcMillisIsRfc3339WithThreeDecimalsRoundedDown) {
  ASSERT_EQ(setenv("TZ", "Asia/Ho_Chi_Minh", 1), 0);
  tzset();
  const auto epoch = std::chrono::system_clock::time_point{};
  const struct {
    std::chrono::system_clock::time_point time;
    const char* text;
  } cases[] = {
      {epoch, "1970-01-01T00:00:00.000Z"},
      {epoch + 1'700'000'000s + 120ms, "2023-11-14T22:13:20.120Z"},
      {epoch + 1'709'251'199s + 999'999us, "2024-02-29T23:59:59.999Z"},
      {epoch + 1'709'251'200s + 1ms, "2024-03-01T00:00:00.001Z"},
      {epoch - 1us, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::clock::utc_millis(c.time), c.text);
}

}  // namespace
