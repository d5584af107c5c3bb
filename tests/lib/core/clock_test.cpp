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

}  // namespace
