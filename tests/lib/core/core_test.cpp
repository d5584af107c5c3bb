#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <vector>

#include "lib/core/clock.hpp"
#include "lib/core/mask.hpp"
#include "lib/core/quote.hpp"
#include "lib/core/utf8.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Utf8, EveryByteThatBeginsNoValidSequenceIsOneReplacement) {
  struct Case {
    std::string input;
    std::string sanitized;
    std::size_t length;
  };
  const Case cases[] = {
      {"abc", "abc", 3},
      {"\xC3\xA9", "\xC3\xA9", 1},                                  // é
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 1},                  // four bytes
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},                  // cut after two bytes
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 4},  // > U+10FFFF
      {"a\xFFz", "a\xEF\xBF\xBDz", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(lib::utf8::sanitize(c.input), c.sanitized);
    EXPECT_EQ(lib::utf8::length(c.input), c.length);
  }
}

TEST(Quote, EscapesWhatIsNotPrintable) {
  EXPECT_EQ(lib::quote("ab"), "\"ab\"");
  EXPECT_EQ(lib::quote("a\"b\\"), "\"a\\\"b\\\\\"");
  EXPECT_EQ(lib::quote("\n\t\x01"), "\"\\n\\t\\x01\"");
  EXPECT_EQ(lib::quote("\xC3\xA9"), "\"\xC3\xA9\"");
  EXPECT_EQ(lib::quote("\xFF"), "\"\\xff\"");
  EXPECT_EQ(lib::quote("\xC2\x85"), "\"\\u0085\"");
}

TEST(Mask, HidesOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"redis://:secret@host:6379/0", "redis://:xxxxx@host:6379/0"},
      {"redis://user:secret@host", "redis://user:xxxxx@host"},
      {"mongodb://u:p%40ss@h1:1,h2:2/db?replicaSet=r",
       "mongodb://u:xxxxx@h1:1,h2:2/db?replicaSet=r"},
      {"mongodb://user@host/", "mongodb://user@host/"},
      {"redis://host:6379", "redis://host:6379"},
      {"", ""},
      {"not a url", "not a url"},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(lib::mask_url_password(url), masked) << url;
}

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
