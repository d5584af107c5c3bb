/*
 * Pins down which texts is_email accepts, with tables of addresses and verdicts for the local
 * part, quoting, folding, the domain, length and wide characters. Each table goes through
 * expect_all, which checks every entry even after a mismatch. The length test calls is_email
 * directly because it builds its addresses at run time.
 */
#include "lib/validate/email.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::literals;

struct Case {
  std::string_view text;
  bool ok;
};

// The trace prints the text with control and invalid bytes escaped, so entries that differ only in
// such bytes can be told apart in a failure.
void expect_all(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(lib::validate::is_email(c.text), c.ok);
  }
}

// Dots may only stand between non-empty runs of characters, which rules out "user.", ".user" and
// "us..er". Blanks, parentheses, backslashes and a second "@" need quotes, and a byte that is not
// valid UTF-8 fails.
TEST(EmailRule, DotAtomLocalPart) {
  expect_all({
      {"user@example.com", true},
      {"first.last@mail.example.com.", true},
      {"user+tag@example.com", true},
      {"!#$%&'*+-/=?^_`{|}~@example.com", true},
      {"1@2.com", true},
      {"用户@例子.广告", true},
      {"user.@example.com", false},
      {".user@example.com", false},
      {"us..er@example.com", false},
      {"us er@example.com", false},
      {"us\ter@example.com", false},
      {" user@example.com", false},
      {"us(er@example.com", false},
      {"us\\er@example.com", false},
      {"@example.com", false},
      {"a@b@example.com", false},
      {"\xff@example.com", false},
  });
}

// The quotes must enclose the whole local part: text after the closing quote or before the opening
// one fails, and a single quote cannot serve as both. A bare quote between the outer two is
// accepted, as in "a"". The entry with a NUL needs the sv suffix, since a plain literal would be
// cut off at that byte.
TEST(EmailRule, QuotedLocalPart) {
  expect_all({
      {"\"john doe\"@example.com", true},
      {"\"\"@example.com", true},
      {"\"\"\"@example.com", true},
      {"\"a@b\"@example.com", true},
      {"\"a\\\"b\"@example.com", true},
      {"\"a\rb\"@example.com", true},
      {"\"\x7f\"@example.com", true},
      {"\"\x01\"@example.com", true},
      {"\"é\"@example.com", true},
      {"\"a\"b@example.com", false},
      {"\"@example.com", false},
      {"a\"b\"@example.com", false},
      {"\"a\"\"@example.com", true},
      {"\"a\0b\"@example.com"sv, false},
      {"\"\xff\"@example.com", false},
      {"\"\U0001F600\"@example.com", false},
  });
}

// A fold is CR LF followed by at least one blank, so a lone LF, or CR LF directly before a letter
// or the closing quote, fails. A lone CR is ordinary content: in "a\r\r\n b" the first CR is
// content and the second begins the fold.
TEST(EmailRule, FoldsInsideQuotedLocalPart) {
  expect_all({
      {"\"a\r\n b\"@example.com", true},
      {"\"a \t\r\n\tb\"@example.com", true},
      {"\"\r\n \"@example.com", true},
      {"\"a\r\n   \"@example.com", true},
      // Two folds need a content character between them; a second blank after the first fold
      // serves as one.
      {"\"a\r\n \r\n b\"@example.com", false},
      {"\"a\r\n  \r\n b\"@example.com", true},
      {"\"a\r\n b\r\n c\"@example.com", true},
      {"\"a\nb\"@example.com", false},
      {"\"a\r\nb\"@example.com", false},
      {"\"a\r\n\"@example.com", false},
      {"\"a\r\r\n b\"@example.com", true},
      {"\"a\n\"@example.com", false},
  });
}

// A domain begins with a letter or digit and ends with a letter, apart from one trailing dot:
// "example.c0m" passes and "example.c0" fails. Hyphens and tildes are accepted inside but not at
// either end.
TEST(EmailRule, Domain) {
  expect_all({
      {"user@localhost", false},
      {"user@example.com.", true},
      {"user@example.com..", false},
      {"user@a.b.c.", true},
      {"user@EXAMPLE.COM", true},
      {"user@123.example", true},
      {"user@ex-am~ple.co~m", true},
      {"user@example.c0", false},
      {"user@example.123", false},
      {"user@127.0.0.1", false},
      {"user@[127.0.0.1]", false},
      {"user@ex_ample.com", false},
      {"user@-example.com", false},
      {"user@.example.com", false},
      {"user@~example.com", false},
      {"user@example.com-", false},
      {"user@example.com~", false},
      {"user@example..com", false},
      {"user@exa mple.com", false},
      // Only a "." between a letter-digit and a letter separates labels; once one does, later
      // labels may begin with a digit.
      {"user@example.9z", false},
      {"user@example.com.1a", true},
      {"user@a.1b.com", true},
      {"user@example.c0m", true},
      {"user@", false},
      {"user@.", false},
      {"user", false},
      {"", false},
      {"user@\xff"
       "example.com",
       false},
      {"user@пример.рф", true},
  });
}

// The whole text must match. A pattern whose end anchor also matches before a final newline would
// wrongly let the first entry pass.
TEST(EmailRule, NothingBeforeOrAfter) {
  expect_all({
      {"user@example.com\n", false},
      {"user@example.com\r\n", false},
      {"user@example.com ", false},
      {"user@example.com\t", false},
      {"\nuser@example.com", false},
  });
}

TEST(EmailRule, AddressesLongerThanMailTransportCarriesFail) {
  // 254 bytes in all: a local part of 64 letters and a domain of 189 bytes; a wide character
  // counts with its bytes.
  const std::string domain = std::string(185, 'd') + ".com";
  const std::string fits = std::string(64, 'u') + "@" + domain;
  // The checks below sit right at the limit, so a wrong total here would make them meaningless;
  // hence ASSERT.
  ASSERT_EQ(fits.size(), 254u);
  EXPECT_TRUE(lib::validate::is_email(fits));
  EXPECT_FALSE(lib::validate::is_email("u" + fits));
  // 63 letters, two bytes for the wide character, "@" and 189 bytes make 255, one too many,
  // although there are only 254 characters. With 62 letters the total is 254 again.
  EXPECT_FALSE(lib::validate::is_email(std::string(63, 'u') + "\u00e9@" + domain));
  EXPECT_TRUE(lib::validate::is_email(std::string(62, 'u') + "\u00e9@" + domain));
  EXPECT_FALSE(lib::validate::is_email(std::string(1 << 20, 'u') + "@example.com"));
}

// The ranges run from U+00A0 to U+D7FF, U+F900 to U+FDCF and U+FDF0 to U+FFEF; the first six
// entries are their end points. Characters beyond U+FFFF fail as well.
TEST(EmailRule, WideCharactersCountAsLetters) {
  // Every character of the three wide ranges ends a domain like a letter, digits of other scripts
  // included; the characters just outside them do not.
  expect_all({
      {"user@example.\u00a0", true},
      {"user@example.\ud7ff", true},
      {"user@example.\uf900", true},
      {"user@example.\ufdcf", true},
      {"user@example.\ufdf0", true},
      {"user@example.\uffef", true},
      {"user@example.\u0661\u0662", true},
      {"user@example.\u009f", false},
      {"user@example.\ue000", false},
      {"user@example.\ufdd0", false},
      {"user@example.\ufff0", false},
      {"user@example.\ufffd", false},
      {"user@example.\U00010000", false},
      {"\u00a0\ud7ff@example.com", true},
      {"\ue000@example.com", false},
  });
}

}  // namespace
