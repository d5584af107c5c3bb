/*
 * Runs each input through lib::utf8::sanitize and lib::utf8::length, which must agree on how many
 * replacements broken UTF-8 yields.
 */
#include "lib/core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Utf8, EveryByteThatBeginsNoValidSequenceIsOneReplacement) {
  struct Case {
    std::string input;
    std::string sanitized;
    std::size_t length;
  };
  // Length counts code points after replacement, not bytes. The cut E2 82 gives two U+FFFD, so
  // length 2, because 82 is judged on its own once E2 has failed.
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

}  // namespace
