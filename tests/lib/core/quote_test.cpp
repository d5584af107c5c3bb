/*
 * Checks that lib::quote wraps text in double quotes, escapes controls and invalid bytes, and
 * passes printable UTF-8 through unchanged.
 */
#include "lib/core/quote.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Quote, EscapesWhatIsNotPrintable) {
  EXPECT_EQ(lib::quote("ab"), "\"ab\"");
  EXPECT_EQ(lib::quote("a\"b\\"), "\"a\\\"b\\\\\"");
  EXPECT_EQ(lib::quote("\n\t\x01"), "\"\\n\\t\\x01\"");
  EXPECT_EQ(lib::quote("\xC3\xA9"), "\"\xC3\xA9\"");
  EXPECT_EQ(lib::quote("\xFF"), "\"\\xff\"");
  EXPECT_EQ(lib::quote("\xC2\x85"), "\"\\u0085\"");
}

}  // namespace
