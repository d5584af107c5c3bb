/*
 * Checks is_token against a table: HTTP token characters pass, while an empty text, spaces,
 * separators, line breaks and non-ASCII bytes fail.
 */
#include "lib/http/token.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lib::http {
namespace {

TEST(Token, HeaderNamesAndMethodsAreNonEmptyTextsOfTokenCharacters) {
  const struct {
    // A std::string built with an explicit length can hold a NUL byte, which a plain literal would
    // end at.
    std::string text;
    bool token;
  } cases[] = {
      {"X-Request-Id", true},
      {"x_request.id", true},
      {"!#$%&'*+-.^_`|~09AZaz", true},
      {"GET", true},
      {"", false},
      {"X Request", false},
      {"X-Id:", false},
      {"X-Id\r\n", false},
      {"(id)", false},
      {"a/b", false},
      {"\"id\"", false},
      {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_token(c.text), c.token) << c.text;
}

}  // namespace
}  // namespace lib::http
