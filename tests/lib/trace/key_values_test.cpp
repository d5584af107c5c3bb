/*
 * Checks that parse_key_values splits a comma-separated list into trimmed pairs in order, and
 * refuses the whole list when one member is broken. Percent escapes are decoded after the split:
 * %2C puts a comma into the value without ending the member.
 */
#include "lib/trace/key_values.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Case {
  std::string text;
  std::optional<lib::trace::KeyValues> parsed;
};

TEST(KeyValuesTest, ParsesListsAndRefusesBrokenMembers) {
  const Case cases[] = {
      {"a=1,b=2", lib::trace::KeyValues{{"a", "1"}, {"b", "2"}}},
      {" api-key = s%3Dcret%2C ,, team=core ",
       lib::trace::KeyValues{{"api-key", "s=cret,"}, {"team", "core"}}},
      {"empty=", lib::trace::KeyValues{{"empty", ""}}},
      {"", lib::trace::KeyValues{}},
      {"novalue", std::nullopt},
      {"=1", std::nullopt},
      {"a=%4", std::nullopt},
      {"a=%zz", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = lib::trace::parse_key_values(c.text);
    ASSERT_EQ(parsed.ok(), c.parsed.has_value());
    if (parsed) {
      EXPECT_EQ(*parsed, *c.parsed);
    }
  }
}

}  // namespace
