/*
 * Checks the functions that take a request target apart and bring its path into one form. A target
 * is split into origin, path and query first, the path's escapes are resolved, and dots and
 * doubled slashes are removed; encoding turns a plain path back into text fit for a target. Each
 * test feeds one function from a table.
 */
#include "lib/http/path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lib::http {
namespace {

// The result starts with a slash and keeps a final one only if the path ended in it: "/test/./"
// gives "/test/", but "/test/." gives "/test". A ".." at the root stays there, and "..." is an
// ordinary name. In "/a//b/./c/../d" the empty and "." segments vanish and ".." removes "c",
// leaving "/a/b/d".
TEST(CleanPath, BuildsTheCleanForm) {
  struct Case {
    std::string path;
    std::string clean;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"/test", "/test"},
      {"/account/register/", "/account/register/"},
      {"//account///register", "/account/register"},
      {"/account//register/", "/account/register/"},
      {"/./test", "/test"},
      {"/test/.", "/test"},
      {"/test/./", "/test/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/../../b", "/b"},
      {"/../..", "/"},
      {"/..", "/"},
      {"/../", "/"},
      {"/.", "/"},
      {"/a/./", "/a/"},
      {"/...", "/..."},
      {"/a/.b/..c", "/a/.b/..c"},
      {"/abc/def/../../..", "/"},
      {"/a//b/./c/../d", "/a/b/d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(clean_path(c.path), c.clean);
  }
}

// Decoding is one pass over bytes: "%2F" becomes a slash like the others, and "+" stays a plus. An
// escape without two hex digits leaves no result at all. The NUL case gives its length, as the
// literal would otherwise end early.
TEST(PercentDecode, ResolvesEscapesAndRefusesBrokenOnes) {
  struct Case {
    std::string raw;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"/test", "/test"},     {"/%74%65%73%74", "/test"},      {"/%7A%7a", "/zz"},
      {"/a%2Fb", "/a/b"},     {"/a%2e%2E/b", "/a../b"},        {"/a+b", "/a+b"},
      {"/%25", "/%"},         {"/%00", std::string("/\0", 2)}, {"/%C3%A9", "/\xC3\xA9"},
      {"/%", std::nullopt},   {"/%4", std::nullopt},           {"/%zz", std::nullopt},
      {"/%4g", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(percent_decode(c.raw), c.decoded);
  }
}

TEST(EncodePath, EscapesWhatAPathCannotHold) {
  struct Case {
    std::string path;
    std::string encoded;
  };
  const Case cases[] = {
      {"/account/register", "/account/register"},
      {"/a b", "/a%20b"},
      {"/a?b#c", "/a%3Fb%23c"},
      {"/100%", "/100%25"},
      {"/\xC3\xA9", "/%C3%A9"},
      {"/-._~!$&'()*+,;=:@", "/-._~!$&'()*+,;=:@"},
      {"/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("/\0\x7F", 3), "/%00%7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string encoded = encode_path(c.path);
    EXPECT_EQ(encoded, c.encoded);
    // Holds because "%" is escaped too: "/100%" becomes "/100%25" and decodes to itself.
    EXPECT_EQ(percent_decode(encoded), c.path);
  }
}

// The first "?" ends the path and later ones belong to the query. A "://" marks an origin only if
// the target does not begin with a slash, and a path missing after the origin stays empty.
TEST(SplitTarget, SeparatesOriginPathAndQuery) {
  struct Case {
    std::string target;
    std::string origin, path, query;
  };
  const Case cases[] = {
      {"/test", "", "/test", ""},
      {"/a//b?x=1&y=%20", "", "/a//b", "x=1&y=%20"},
      {"/a?b?c", "", "/a", "b?c"},
      {"/a?", "", "/a", ""},
      {"http://example.test//a?q", "http://example.test", "//a", "q"},
      {"http://example.test", "http://example.test", "", ""},
      {"http://example.test?q", "http://example.test", "", "q"},
      {"*", "", "*", ""},
      {"/x://y", "", "/x://y", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Target parts = split_target(c.target);
    EXPECT_EQ(parts.origin, c.origin);
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.query, c.query);
  }
}

}  // namespace
}  // namespace lib::http
