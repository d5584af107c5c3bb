/*
 * Checks the JSON reader through its two entry points: parse_whole wants one value and nothing but
 * blanks after it, while parse_first stops behind the first value and ignores the rest. Tables of
 * texts cover the grammar, the error messages and the decoding of strings. Further tests walk the
 * resulting Value trees, copy them and push nesting to its limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "lib/json/json.hpp"

namespace {

using lib::json::Value;
using Kind = lib::json::Value::Kind;

struct SyntaxCase {
  std::string text;
  bool well_formed;
};

// Blanks are only space, tab, line feed and carriage return, so \v, \f and a no-break space are
// errors, as is a byte order mark. A DEL byte inside a string is allowed, but a raw tab or other
// control byte below 0x20 is not.
TEST(ParseWhole, AcceptsExactlyStrictJson) {
  const SyntaxCase cases[] = {
      {"null", true},
      {"true", true},
      {"false", true},
      {"0", true},
      {"-0", true},
      {"12", true},
      {"-1.5e+3", true},
      {"1E5", true},
      {"0.25e-2", true},
      {"\"x\"", true},
      {"[]", true},
      {"{}", true},
      {" [1, 2 ,3] ", true},
      {"{\"a\":{\"b\":[null,{}]}}", true},
      {"\t\r\n 1 \n", true},
      {"\"\x7f\"", true},
      {"", false},
      {"   ", false},
      {"\xEF\xBB\xBF{}", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"[,1]", false},
      {"{,}", false},
      {"01", false},
      {"[01]", false},
      {"-01", false},
      {"-", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"1e", false},
      {"1e+", false},
      {"0x10", false},
      {"NaN", false},
      {"Infinity", false},
      {"tru", false},
      {"trUe", false},
      {"nul", false},
      {"[1 2]", false},
      {"{\"a\" 1}", false},
      {"{\"a\":1 \"b\":2}", false},
      {"{a:1}", false},
      {"{'a':1}", false},
      {"[", false},
      {"{", false},
      {"{\"a\":", false},
      {"\"abc", false},
      {"\"a\x01\"", false},
      {"\"\t\"", false},
      {"\"\\x\"", false},
      {"\"\\u12G4\"", false},
      {"\"\\u12", false},
      {"// c\n1", false},
      {"/* c */1", false},
      {"[1]]", false},
      {"1 2", false},
      {"\v1", false},
      {"\f1", false},
      {"\xC2\xA0"
       "1",
       false},
      {"[\xFF]", false},
  };
  for (const SyntaxCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const lib::Result<Value> parsed = lib::json::parse_whole(c.text);
    EXPECT_EQ(parsed.ok(), c.well_formed);
    if (!parsed.ok()) {
      // rfind with start 0 can match only at the beginning, so this tests that the message starts
      // with "json: ".
      EXPECT_EQ(parsed.error().message.rfind("json: ", 0), 0u);
    }
  }
}

TEST(ParseWhole, ErrorSaysWhatAndWhere) {
  // Offsets count bytes from 0: in "[1,]" the bracket that stands where a value should be is at
  // offset 3.
  const lib::Result<Value> trailing_comma = lib::json::parse_whole("[1,]");
  ASSERT_FALSE(trailing_comma.ok());
  EXPECT_NE(trailing_comma.error().message.find("']'"), std::string::npos);
  EXPECT_NE(trailing_comma.error().message.find("offset 3"), std::string::npos);

  const lib::Result<Value> cut = lib::json::parse_whole("{\"a\":[1");
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().message.find("end of input"), std::string::npos);

  // A control byte is reported by its hex code, since printing it raw would leave nothing readable
  // in the message.
  const lib::Result<Value> control = lib::json::parse_whole("\"a\x01\"");
  ASSERT_FALSE(control.ok());
  EXPECT_NE(control.error().message.find("0x01"), std::string::npos);
}

struct FirstCase {
  std::string text;
  Kind kind;
  // Numbers keep their source spelling and are not converted. Kinds other than number and string
  // leave the text empty.
  std::string literal;  // number literal or string text
};

// The value ends where the grammar allows no further character. In "01" a leading zero is a
// complete number, so the result is 0 and the 1 is left over; "1.5.6" gives 1.5. Bytes behind the
// value are not even checked for valid UTF-8.
TEST(ParseFirst, StopsRightAfterTheFirstValue) {
  const FirstCase cases[] = {
      {"12abc", Kind::number, "12"},
      {"01", Kind::number, "0"},
      {"-1.5e3x", Kind::number, "-1.5e3"},
      {"1.5.6", Kind::number, "1.5"},
      {" \n 7", Kind::number, "7"},
      {"\"a\"\"b\"", Kind::string, "a"},
      {"truex", Kind::boolean, ""},
      {"null}", Kind::null, ""},
      {"{} trailing garbage {", Kind::object, ""},
      {"[1] ]", Kind::array, ""},
      {"{\"a\":1}\xFF\xFE", Kind::object, ""},
  };
  for (const FirstCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const lib::Result<Value> parsed = lib::json::parse_first(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed->kind, c.kind);
    EXPECT_EQ(parsed->text, c.literal);
  }
}

// Ignoring what follows does not excuse a broken value: "1.x" fails because a point needs a digit
// after it, instead of being read as 1 with ".x" left over.
TEST(ParseFirst, FailsOnBlankCutOffOrBrokenFirstValue) {
  for (const std::string text : {"", " \t\r\n", "1.x", "-", "-x", "[1,", "{\"a\":1",
                                 "\xEF\xBB\xBF"
                                 "1",
                                 "[1,]x", "tr"}) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(lib::json::parse_first(text).ok());
  }
}

// ASSERT macros return from the function they stand in, so this helper must return void, and a
// fatal failure here ends only the helper and not the calling test.
void expect_sample_tree(const Value& tree) {
  ASSERT_EQ(tree.kind, Kind::object);
  ASSERT_EQ(tree.members.size(), 3u);
  EXPECT_EQ(tree.members[0].key, "a");
  const Value& list = tree.members[0].value;
  ASSERT_EQ(list.kind, Kind::array);
  ASSERT_EQ(list.items.size(), 5u);
  EXPECT_EQ(list.items[0].kind, Kind::number);
  EXPECT_EQ(list.items[0].text, "1");
  EXPECT_EQ(list.items[1].kind, Kind::boolean);
  EXPECT_TRUE(list.items[1].boolean);
  EXPECT_EQ(list.items[2].kind, Kind::null);
  ASSERT_EQ(list.items[3].kind, Kind::object);
  ASSERT_EQ(list.items[3].members.size(), 1u);
  EXPECT_EQ(list.items[3].members[0].key, "b");
  EXPECT_EQ(list.items[3].members[0].value.text, "c");
  EXPECT_EQ(list.items[4].kind, Kind::array);
  EXPECT_TRUE(list.items[4].items.empty());
  EXPECT_EQ(tree.members[1].key, "a");
  EXPECT_EQ(tree.members[1].value.text, "-2.50");
  EXPECT_EQ(tree.members[2].key, "A");
  EXPECT_EQ(tree.members[2].value.kind, Kind::boolean);
  EXPECT_FALSE(tree.members[2].value.boolean);
}

TEST(ParseFirst, BuildsTheTreeInOrderWithRepeatsKept) {
  const lib::Result<Value> parsed = lib::json::parse_first(
      "{\"a\":[1,true,null,{\"b\":\"c\"},[]],\"a\":-2.50,\"\\u0041\":false}");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  expect_sample_tree(*parsed);
  const Value copy = *parsed;
  expect_sample_tree(copy);
  // The assignment target already holds nested arrays, so assigning must release an old tree as
  // well as copy the new one.
  Value assigned = lib::json::parse_whole("[[[]]]").value();
  assigned = copy;
  expect_sample_tree(assigned);
}

TEST(ParseFirst, NestingIsBoundedWithoutExhaustingTheStack) {
  const std::size_t max = lib::json::kMaxDepth;
  // A million open brackets would overflow the stack of a reader that recursed without a limit;
  // the reader has to stop with an error about nesting.
  const std::string bomb(1'000'000, '[');
  const lib::Result<Value> exploded = lib::json::parse_first(bomb);
  ASSERT_FALSE(exploded.ok());
  EXPECT_NE(exploded.error().message.find("nesting"), std::string::npos);

  // Exactly kMaxDepth levels pass and one more fails, which pins the limit on both sides.
  EXPECT_TRUE(lib::json::parse_whole(std::string(max, '[') + std::string(max, ']')).ok());
  EXPECT_FALSE(lib::json::parse_whole(std::string(max + 1, '[') + std::string(max + 1, ']')).ok());

  // Nests max objects around the number 1, so that the limit is also tried through members and not
  // just array items.
  std::string objects;
  for (std::size_t i = 0; i < max; ++i) objects += "{\"a\":";
  objects += "1" + std::string(max, '}');
  lib::Result<Value> deep = lib::json::parse_whole(objects);
  ASSERT_TRUE(deep.ok()) << deep.error().message;
  // Copying and destroying the deepest tree allowed must work as well as reading it.
  const Value copy = *deep;
  // Follows the single member down max times and must arrive at the innermost number. The size
  // check is fatal, since members[0] of an empty list would be undefined behaviour.
  const Value* level = &copy;
  for (std::size_t i = 0; i < max; ++i) {
    ASSERT_EQ(level->members.size(), 1u) << "at depth " << i;
    level = &level->members[0].value;
  }
  EXPECT_EQ(level->text, "1");
}

struct StringCase {
  std::string json;     // the string literal's content, between the quotes
  std::string decoded;  // the UTF-8 text it reads as
};

TEST(ParseWhole, DecodesStrings) {
  const StringCase cases[] = {
      {"plain", "plain"},
      {"\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
      {"\\u0041\\u00e9\\u20AC", "A\xC3\xA9\xE2\x82\xAC"},
      {"\\u0000", std::string(1, '\0')},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
      {"\\ud83d", "\xEF\xBF\xBD"},
      {"\\ud83dx", "\xEF\xBF\xBDx"},
      {"\\ude00", "\xEF\xBF\xBD"},
      {"\\ud83d\\ud83d\\ude00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"\\ud83d\\u0041",
       "\xEF\xBF\xBD"
       "A"},
      {"\\ud83d\\n", "\xEF\xBF\xBD\n"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\x7f", "\x7f"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\x80", "\xEF\xBF\xBD"},
      {"\xE2\x82x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xF0\x9F\x98", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.json));
    const lib::Result<Value> value = lib::json::parse_whole("\"" + c.json + "\"");
    ASSERT_TRUE(value.ok()) << value.error().message;
    EXPECT_EQ(value->kind, Kind::string);
    EXPECT_EQ(value->text, c.decoded);
    // The same content is read again as a member name, because names must decode just like values.
    const lib::Result<Value> object = lib::json::parse_whole("{\"" + c.json + "\":0}");
    ASSERT_TRUE(object.ok()) << object.error().message;
    EXPECT_EQ(object->members.at(0).key, c.decoded);
  }
}

}  // namespace
