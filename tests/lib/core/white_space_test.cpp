/*
 * Pins which code points is_white_space accepts and shows trim_white_space removing them from the
 * ends of UTF-8 text only.
 */
#include "lib/core/white_space.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace lib {
namespace {

TEST(WhiteSpace, TheWhiteSpacePropertyExactly) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Several are direct neighbours of accepted values, such as 0x84 and 0x86 around 0x85.
  const char32_t others[] = {0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,  0x180E,
                             0x1FFF, 0x200B, 0x2027, 0x202A, 0x2060, 0xFEFF, 0x3001};
  for (const char32_t c : spaces)
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  for (const char32_t c : others)
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  EXPECT_EQ(trim_white_space(" \t a b \n"), "a b");
  EXPECT_EQ(trim_white_space(" \xe2\x80\x80 "), "");
  // E2 80 alone is an unfinished sequence, so it stays.
  EXPECT_EQ(trim_white_space(" \xe2\x80 "), "\xe2\x80");
}

}  // namespace
}  // namespace lib
