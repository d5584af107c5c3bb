/*
 * Checks that an id is accepted only as 1 to 128 ASCII letters, digits, dots, underscores or
 * hyphens, and that the ids generated here pass the same rule.
 */
#include "lib/http/request_id.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace lib::http {
namespace {

// Line breaks and NUL are refused wherever they stand in the text, so an accepted id stays on one
// line.
TEST(RequestId, AcceptsOnlyShortTextsOfSafeCharacters) {
  const struct {
    std::string id;
    bool acceptable;
  } cases[] = {
      {"a", true},
      {"Az09._-", true},
      {"5f0c1f8e-3b6e-4a0e-9d51-0a3c2f1b7e44", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {" a", false},
      {"a\tb", false},
      {"a\r\nX-Forged: 1", false},
      {"a:b", false},
      {"a\"b", false},
      {"a%20b", false},
      {"\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptable_request_id(c.id), c.acceptable) << c.id;
}

TEST(RequestId, FreshIdsAreThirtyTwoHexDigitsAndNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const Result<std::string> id = new_request_id();
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_THAT(*id, testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_TRUE(acceptable_request_id(*id));
    // Inserting reports false for an id already in the set, which is how a repeat shows.
    EXPECT_TRUE(seen.insert(*id).second);
  }
}

}  // namespace
}  // namespace lib::http
