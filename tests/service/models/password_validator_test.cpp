#include "models/password_validator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(PasswordValidator, NeedsASymbolAndANumberCharacter) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {"abcdefg1!", true},
      {"1!", true},
      {"!1", true},
      {"", false},
      {"abcdefgh", false},
      {"abcdefg!", false},
      {"abcdefg1", false},
      {"ABCDEFG1@", true},
      // The space and the backslash are not symbols.
      {"abc def1", false},
      {"abc\\def1", false},
      // Any character of general category N counts: No, Nl and Nd of other scripts.
      {"abcdef\u00b2!", true},
      {"abcdef\u00b9#", true},
      {"\u00bd$", true},
      {"abcdef\u216b!", true},
      {"abcdef\u0663!", true},
      {"\uff11!", true},
      {"\U0001d7ce!", true},
      // Look-alikes outside the two sets.
      {"\u00b5!", false},
      {"1\uff01", false},
      {"1\u00a1", false},
      {"1\u2013", false},
      // An invalid byte is U+FFFD, neither a symbol nor a number, and does not hide what follows.
      {"\xff\xfe!", false},
      {"\xff"
       "1\xfe!",
       true},
      {"\xe2\x82"
       "1!",
       true},
      {"\xc2"
       "1!",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(models::PasswordValidator(c.text), c.ok);
  }
}

TEST(PasswordValidator, EverySymbolOfTheSetCounts) {
  const std::string_view symbols = "!@#$%^&*()-_=+[]{}|;:'\"<>,.?/~`";
  ASSERT_EQ(symbols.size(), 31u);
  for (const char symbol : symbols) {
    SCOPED_TRACE(std::string(1, symbol));
    EXPECT_TRUE(models::PasswordValidator(std::string("abc1") + symbol));
  }
  for (int byte = 0x20; byte < 0x7f; ++byte) {
    const char c = static_cast<char>(byte);
    if (symbols.find(c) != std::string_view::npos) continue;
    SCOPED_TRACE(std::string(1, c));
    EXPECT_FALSE(models::PasswordValidator(std::string("abc1") + c));
  }
}

}  // namespace
