/*
 * Feeds texts straight to parse and compares either the full list of assignments, in order and
 * with repeats, or the exact error message. The accepted texts are grouped by names, unquoted
 * values, quoted values and references, and share ExpectAccepted. The last two tests build large
 * texts that just reach or just pass the limit on one value and the limit on all values together,
 * both counted after references are expanded.
 */
#include "lib/dotenv/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using lib::dotenv::Assignments;
using lib::dotenv::kMaxTotalBytes;
using lib::dotenv::kMaxValueBytes;
using lib::dotenv::parse;

// The expected list keeps the order of the text and has one entry for each assignment, so a name
// assigned twice appears twice.
struct Accepted {
  std::string_view name;
  std::string_view text;
  Assignments expected;
};

// A failed ASSERT leaves only this function, so the calling loop goes on to the next case.
void ExpectAccepted(const Accepted& c) {
  SCOPED_TRACE(std::string(c.name));
  const auto parsed = parse(c.text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(*parsed, c.expected);
}

TEST(DotenvParse, StatementsNamesAndSeparators) {
  // The word export is dropped only when a blank follows it; in "exportA" and "export=2" it is
  // part of the name. The bytes C2 85 and C2 A0 are the UTF-8 forms of two non-ASCII blanks, next
  // line and no-break space. A name without a separator is ignored only where the text ends;
  // followed by a line feed it is an error, as SyntaxErrors shows.
  const Accepted cases[] = {
      {"empty text", "", {}},
      {"only comments and blank lines", "# one\n\n   # two\r\n\t\n#", {}},
      {"plain assignments", "A=1\nB = 2\n", {{"A", "1"}, {"B", "2"}}},
      {"colon separator", "A: b\nC:d", {{"A", "b"}, {"C", "d"}}},
      {"name characters", "a.b_C9=x", {{"a.b_C9", "x"}}},
      {"export and a blank are dropped",
       "export API_TEST_PORT=:8080",
       {{"API_TEST_PORT", ":8080"}}},
      {"export and a tab", "export\t\tA=1", {{"A", "1"}}},
      {"export without a blank is part of the name",
       "exportA=1\nexport=2",
       {{"exportA", "1"}, {"export", "2"}}},
      {"every kind of blank around the name", "\xC2\x85 A \xC2\xA0=\v\f\r b \t\n", {{"A", "b"}}},
      {"CRLF line ends", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"repeated names are all reported", "A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
      {"empty name assigns nothing", "=x\nA=1", {{"A", "1"}}},
      {"name without separator at the end of the text is ignored", "A=1\nB", {{"A", "1"}}},
  };
  for (const auto& c : cases) ExpectAccepted(c);
}

TEST(DotenvParse, UnquotedValues) {
  // A comment begins at the last hash that has a blank before it: "b # c # d" keeps "b # c". A
  // hash that is the first character of the value is never a comment, even in "B= # c", where only
  // blanks stand between it and the separator. A carriage return ends a line only together with a
  // line feed.
  const Accepted cases[] = {
      {"nothing after the separator", "A=\nB=", {{"A", ""}, {"B", ""}}},
      {"only blanks after the separator", "REDIS_URI= \t\nB=1", {{"REDIS_URI", ""}, {"B", "1"}}},
      {"trimmed at both ends", "A=  x y \t", {{"A", "x y"}}},
      {"comment after a blank", "A=b # note", {{"A", "b"}}},
      {"hash right after a non-blank stays", "A=b#c", {{"A", "b#c"}}},
      {"only the last hash after a blank starts the comment", "A=b # c # d", {{"A", "b # c"}}},
      {"hash that begins the value stays", "A=#b\nB= # c", {{"A", "#b"}, {"B", "# c"}}},
      {"no-break space before the hash is a blank", "A=b\xC2\xA0# note", {{"A", "b"}}},
      {"lone carriage return is a blank, not a line end", "A=b\rc\n", {{"A", "b\rc"}}},
      {"CRLF does not leave a carriage return", "A=x \r\n", {{"A", "x"}}},
      {"backslashes are kept", "A=a\\nb\\", {{"A", "a\\nb\\"}}},
      {"quote inside is literal", "A=it's \"x\"", {{"A", "it's \"x\""}}},
  };
  for (const auto& c : cases) ExpectAccepted(c);
}

TEST(DotenvParse, QuotedValues) {
  // Double quotes resolve escapes, and an escape without a meaning of its own loses its backslash,
  // so \q becomes q. Single quotes keep every backslash, even the one that stops a quote from
  // closing the value: 'it\'s' yields it\'s with the backslash. A CRLF typed inside a quoted value
  // is stored as a single line feed.
  const Accepted cases[] = {
      {"double quotes turn backslash-n into a line feed", "A=\"x\\ny\"", {{"A", "x\ny"}}},
      {"single quotes keep backslash-n", "A='x\\ny'", {{"A", "x\\ny"}}},
      {"double-quoted escapes", "A=\"a\\\"b\\\\c\\r\\$d\\q\"", {{"A", "a\"b\\c\r$dq"}}},
      {"escaped single quote does not end the value", "A='it\\'s'", {{"A", "it\\'s"}}},
      {"quoted values span lines",
       "A='l1\nl2'\nB=\"l3\r\nl4\"",
       {{"A", "l1\nl2"}, {"B", "l3\nl4"}}},
      {"blanks and hashes inside quotes stay", "A=\" x # y \"", {{"A", " x # y "}}},
      {"empty quotes", "A=''\nB=\"\"", {{"A", ""}, {"B", ""}}},
      {"comment after the closing quote", "A='x' # note\nB=\"y\"# note", {{"A", "x"}, {"B", "y"}}},
      {"another statement after the closing quote", "A='x' B=y", {{"A", "x"}, {"B", "y"}}},
  };
  for (const auto& c : cases) ExpectAccepted(c);
}

TEST(DotenvParse, References) {
  // In "$A-${A}-$NONE-\$A" the first two give x, the unassigned name gives nothing and the escaped
  // dollar stays, hence "x-x--$A". A name stops at the first character outside its set, so "$A_1b"
  // is the value of A_1 followed by b. A lower-case name such as $a is not a reference and stays
  // as written.
  const Accepted cases[] = {
      {"both forms, unassigned name and escaped dollar",
       "A=x\nB=$A-${A}-$NONE-\\$A",
       {{"A", "x"}, {"B", "x-x--$A"}}},
      {"double quotes expand", "A=x\nB=\"<$A>\\$A\"", {{"A", "x"}, {"B", "<x>$A"}}},
      {"single quotes do not expand", "A=x\nB='$A'", {{"A", "x"}, {"B", "$A"}}},
      {"only earlier statements count", "B=$A\nA=x", {{"B", ""}, {"A", "x"}}},
      {"the latest earlier value counts", "A=1\nA=2\nB=$A", {{"A", "1"}, {"A", "2"}, {"B", "2"}}},
      {"the environment is not consulted", "B=$PATH", {{"B", ""}}},
      {"reference names are capitals, digits and underscores",
       "A_1=x\nB=$A_1.$A_1b",
       {{"A_1", "x"}, {"B", "x.xb"}}},
      {"a dollar without a well-formed name stays",
       "B=$a|${X|$|${}|$ |$",
       {{"B", "$a|${X|$|${}|$ |$"}}},
      {"an escaped backslash before a reference", "A=x\nB=\"\\\\$A\"", {{"A", "x"}, {"B", "\\x"}}},
  };
  for (const auto& c : cases) ExpectAccepted(c);
}

TEST(DotenvParse, SyntaxErrors) {
  // The quoted part runs from the start of the name to the end of that line, so later lines, which
  // may hold passwords, stay out of the message. An unterminated quote is reported on the line
  // where it opens. A line feed or an invalid byte is shown as an escape, while a valid non-ASCII
  // letter is shown as itself.
  const struct {
    std::string_view name;
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"name followed by a line feed", "A=1\nFOO\nBAR=1",
       R"(line 2: unexpected character "\n" in variable name near "FOO")"},
      {"character outside the name set", "A-B=1",
       R"(line 1: unexpected character "-" in variable name near "A-B=1")"},
      {"blank inside a name, reported from the name after export", "export  A B=1",
       R"(line 1: unexpected character " " in variable name near "A B=1")"},
      {"non-ASCII letter", "\xC3\x89=1",
       "line 1: unexpected character \"\xC3\x89\" in variable name near \"\xC3\x89=1\""},
      {"invalid byte", "B\xFF=2",
       R"(line 1: unexpected character "\xff" in variable name near "B\xff=2")"},
      {"export followed only by blanks on its line", "export \nA=1",
       R"(line 1: unexpected character "\n" in variable name near "")"},
      {"text after a closing quote that is no statement", "A='x' junk\n",
       R"(line 1: unexpected character "\n" in variable name near "junk")"},
      {"later lines are never quoted", "A=1\r\n# note\n\nnot a statement\r\nPASSWORD=s3cret\n",
       R"(line 4: unexpected character " " in variable name near "not a statement")"},
      {"lines of a quoted value count", "A=\"x\ny\"\nB C=1",
       R"(line 3: unexpected character " " in variable name near "B C=1")"},
      {"unterminated double quote reports the rest of its line", "A=\"abc\r\ndef",
       "line 1: unterminated quoted value \"abc"},
      {"unterminated single quote", "A=1\nB='abc", "line 2: unterminated quoted value 'abc"},
      {"closing quote preceded by a backslash", "A=\"a\\\"\nB=1",
       "line 1: unterminated quoted value \"a\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto parsed = parse(c.text);
    // Must be fatal, because the next line reads the error of the result.
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

TEST(DotenvParse, ValuesAreLimitedAfterExpansion) {
  // Exactly the largest value allowed, so one more byte anywhere must be refused.
  const std::string mib(kMaxValueBytes, 'x');
  const struct {
    std::string_view name;
    std::string text;
    std::string message;  // empty: accepted
  } cases[] = {
      {"exactly the limit", "A=" + mib, ""},
      {"a literal value over the limit", "A=" + mib + "x",
       "line 1: the value of A is longer than 1048576 bytes after expansion"},
      {"single quotes count too", "\nA='" + mib + "x'",
       "line 2: the value of A is longer than 1048576 bytes after expansion"},
      {"a reference that passes the limit", "A=" + mib + "\nB=x$A",
       "line 2: the value of B is longer than 1048576 bytes after expansion"},
      {"a reference up to the limit", "A=" + mib.substr(1) + "\nB=x$A", ""},
      {"double quotes expand and count", "A=" + mib + "\nB=\"${A}\\n\"",
       "line 2: the value of B is longer than 1048576 bytes after expansion"},
      {"doubling stops where it passes the limit",
       [] {
         std::string text = "A0=" + std::string(64, 'x') + "\n";
         for (int n = 1; n <= 40; ++n) {
           const std::string prev = "A" + std::to_string(n - 1);
           text += "A" + std::to_string(n) + "=${" + prev + "}${" + prev + "}\n";
         }
         return text;
       }(),
       "line 16: the value of A15 is longer than 1048576 bytes after expansion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto parsed = parse(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().message;
      // In the accepted cases the last value is the one that reaches the limit, so its size shows
      // that nothing was cut off.
      EXPECT_EQ(parsed->back().second.size(), kMaxValueBytes);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().message, c.message);
    }
  }
}

// "<prefix>1=<value>\n" ... "<prefix><count>=<value>\n".
std::string Lines(std::string_view prefix, int count, std::string_view value) {
  std::string text;
  for (int n = 1; n <= count; ++n) {
    text += std::string(prefix) + std::to_string(n) + "=" + std::string(value) + "\n";
  }
  return text;
}

TEST(DotenvParse, ValuesAreLimitedInTotalAfterExpansion) {
  ASSERT_EQ(kMaxTotalBytes, 16 * kMaxValueBytes);
  const std::string mib = "A=" + std::string(kMaxValueBytes, 'x') + "\n";
  const std::string short_of_mib = "A=" + std::string(kMaxValueBytes - 1, 'x') + "\n";
  const std::string at_line_17 =
      "line 17: the values are longer than 16777216 bytes in total after expansion";
  // Doubling a value up to 512 KiB, then lines that each reference it twice.
  std::string doubling = "D0=" + std::string(64, 'x') + "\n";
  for (int n = 1; n <= 13; ++n) {
    doubling += "D" + std::to_string(n) + "=${D" + std::to_string(n - 1) + "}${D" +
                std::to_string(n - 1) + "}\n";
  }
  const struct {
    std::string_view name;
    std::string text;
    std::string message;  // empty: accepted
  } cases[] = {
      {"exactly the total", mib + Lines("B", 15, "$A"), ""},
      {"an empty value once the total is reached", mib + Lines("B", 15, "$A") + "C=\n", ""},
      {"one byte more", mib + Lines("B", 15, "$A") + "C=x\n", at_line_17},
      {"single quotes count too", mib + Lines("B", 15, "$A") + "C='x'\n", at_line_17},
      {"a reference that passes the total", short_of_mib + Lines("B", 15, "$A") + "C=$A\n",
       at_line_17},
      {"a repeated name counts each time",
       mib +
           [] {
             std::string text;
             // Each line reads the current A and assigns the same value again. Just one A would
             // remain in an environment, but all of its assignments count toward the total.
             for (int n = 0; n < 15; ++n) text += "A=$A\n";
             return text;
           }() +
           "C=x\n",
       at_line_17},
      {"values that assign nothing count", mib + Lines("B", 14, "$A") + "=$A\nC=x\n", at_line_17},
      {"lines referencing a large value twice", doubling + Lines("B", 3000, "${D13}${D13}"),
       "line 30: the values are longer than 16777216 bytes in total after expansion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto parsed = parse(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().message;
      // Adds up the values returned. In both accepted cases they must come to the limit exactly,
      // which shows that the texts do test its edge.
      std::size_t total = 0;
      for (const auto& [name, value] : *parsed) total += value.size();
      EXPECT_EQ(total, kMaxTotalBytes);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().message, c.message);
    }
  }
}

}  // namespace
