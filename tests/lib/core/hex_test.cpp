#include "lib/core/hex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(Hex, DigitValuesInEitherCaseAndNothingElse) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                        11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < digits.size(); ++i)
    EXPECT_EQ(lib::hex_digit_value(digits[i]), values[i]);
  for (const char c : "/:@`gG \xff"s) EXPECT_EQ(lib::hex_digit_value(c), -1) << static_cast<int>(c);
}

TEST(Hex, LowerCaseEncodingOfEveryByte) {
  EXPECT_EQ(lib::hex_lower(""), "");
  EXPECT_EQ(lib::hex_lower("\x00\x0f\x10\x7f\x80\xff"s), "000f107f80ff");
  EXPECT_EQ(lib::hex_lower("Hi"), "4869");
}

}  // namespace
