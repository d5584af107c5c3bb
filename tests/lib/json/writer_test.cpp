/*
 * Checks that append_string writes a text as a quoted JSON string, using one table twice: first
 * against the exact output, then by parsing that output back.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/core/utf8.hpp"
#include "lib/json/json.hpp"

namespace {

struct EscapeCase {
  std::string text;
  std::string json;
};

const EscapeCase kEscapes[] = {
    {"", "\"\""},
    {"plain text /path ~", "\"plain text /path ~\""},
    {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
    {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
    {std::string("\x00\x01\x1b\x1f", 4), "\"\\u0000\\u0001\\u001b\\u001f\""},
    {"<a href>&amp;", "\"\\u003ca href\\u003e\\u0026amp;\""},
    {"a\xE2\x80\xA8"
     "b\xE2\x80\xA9",
     "\"a\\u2028b\\u2029\""},
    {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7f", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7f\""},
    {"\xFF", "\"\\ufffd\""},
    {"\xE2\x82x", "\"\\ufffd\\ufffdx\""},
    {"\xC0\xAF", "\"\\ufffd\\ufffd\""},
    {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
    {"ok\xF0\x9F\x98", "\"ok\\ufffd\\ufffd\\ufffd\""},
};

TEST(AppendString, EscapesExactlyTheUnsafeCharacters) {
  for (const EscapeCase& c : kEscapes) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // The existing prefix shows that the function appends and does not overwrite.
    std::string out = "x:";
    lib::json::append_string(out, c.text);
    EXPECT_EQ(out, "x:" + c.json);
  }
}

TEST(AppendString, ReadsBackAsTheSanitizedText) {
  for (const EscapeCase& c : kEscapes) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::string out;
    lib::json::append_string(out, c.text);
    const lib::Result<lib::json::Value> back = lib::json::parse_whole(out);
    ASSERT_TRUE(back.ok()) << back.error().message;
    // Invalid bytes do not survive the round trip, so the comparison is with the sanitized text.
    EXPECT_EQ(back->text, lib::utf8::sanitize(c.text));
  }
}

}  // namespace
