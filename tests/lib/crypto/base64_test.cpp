/*
 * Checks standard and URL-safe base64, whose decoders treat bad input differently. base64_unwrap
 * gives back plain bytes: it stops at the first bad group and keeps what came before.
 * base64url_decode returns a Result and refuses the whole text. Both skip CR and LF.
 */
#include "lib/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "lib/crypto/token_sign.hpp"
#include "tests/support/codec_vectors.hpp"

namespace lib::crypto {
namespace {

using namespace std::string_view_literals;

using test::CodecVector;

TEST(Base64, EncodesTheStandardVectors) {
  const CodecVector vectors[] = {{"", ""},
                                 {"f", "Zg=="},
                                 {"fo", "Zm8="},
                                 {"foo", "Zm9v"},
                                 {"foob", "Zm9vYg=="},
                                 {"fooba", "Zm9vYmE="},
                                 {"foobar", "Zm9vYmFy"},
                                 {"\xfb\xff", "+/8="}};
  for (const CodecVector& v : vectors) {
    SCOPED_TRACE(v.text);
    EXPECT_EQ(base64_encode(v.bytes), v.text);
    EXPECT_EQ(base64_unwrap(v.text), v.bytes);
  }
}

struct UnwrapCase {
  std::string_view name;
  std::string_view text;
  std::string_view bytes;
};

TEST(Base64, UnwrapKeepsTheCompleteGroupsBeforeTheFirstBadOne) {
  // A group is kept whole or not at all. In QUJDRE!VG, QUJD gives ABC; the next group has RE,
  // enough bits for D, but the bad third character drops it. QUJDRA= loses its D too because the
  // second pad is missing. Once a padded group is complete, text after it adds nothing.
  const UnwrapCase cases[] = {
      {"empty", "", ""},
      {"line breaks anywhere", "\r\nQU\r\nJ\nD\rRE\nVG\n", "ABCDEF"},
      {"bad character opens a group", "QUJD!REVG", "ABC"},
      {"bad character inside a group", "QUJDRE!VG", "ABC"},
      {"url-safe character", "QUJD-___", "ABC"},
      {"blank", "QUJD REVG", "ABC"},
      {"two pads", "QUJDRA==", "ABCD"},
      {"one pad", "QUJDREU=", "ABCDE"},
      {"padded group then more text", "QUJDRA==QUJD", "ABCD"},
      {"one pad then more text", "QUJDREU=!xyz", "ABCDE"},
      {"line break between the pads", "QUJDRA=\r\n=", "ABCD"},
      {"second pad missing at the end", "QUJDRA=", "ABC"},
      {"second pad replaced", "QUJDRA=x", "ABC"},
      {"pad in first place", "QUJD=AAA", "ABC"},
      {"pad in second place", "QUJDR===", "ABC"},
      {"three characters at the end", "QUJDREU", "ABC"},
      {"one character at the end", "QUJDR", "ABC"},
      {"bits below the last byte ignored", "QUJ=", "AB"},
  };
  for (const UnwrapCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64_unwrap(c.text), c.bytes);
  }
}

TEST(Base64, UnwrapOfAnUnwrappedCompactTokenStopsAtTheFirstDot) {
  // The header has 27 bytes, a multiple of three, so it encodes to 36 characters with no part
  // group and the dot opens a new group. Another length could lose its last bytes here.
  constexpr std::string_view header = R"({"alg":"HS256","typ":"JWT"})";
  const std::string compact =
      sign_compact(HmacHash::sha256, header, R"({"email":"a@example.com"})", "key");
  const std::string bytes = base64_unwrap(compact);
  EXPECT_EQ(bytes.size(), 27U);
  EXPECT_EQ(bytes, header);
}

TEST(Base64Url, EncodesWithoutPaddingInTheUrlSafeAlphabet) {
  const CodecVector vectors[] = {{"", ""},        {"f", "Zg"},         {"fo", "Zm8"},
                                 {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\x3f\x3f\x3f", "Pz8_"}};
  test::ExpectCodecVectors(vectors, base64url_encode, base64url_decode);
}

TEST(Base64Url, DecodingIsStrict) {
  // One leftover character holds six bits, too few for a byte, so Q and QUJDR are refused. QUI and
  // QUJ both give AB because the low two bits of the last character are ignored.
  const struct {
    std::string_view text;
    bool ok;
    std::string_view bytes;
  } cases[] = {
      {"QUJD", true, "ABC"}, {"QU\r\nJD\n", true, "ABC"}, {"QUI", true, "AB"},
      {"QQ", true, "A"},     {"Pz8-", true, "\x3f\x3f>"}, {"QUJ", true, "AB"},
      {"Q", false, ""},      {"QUJDR", false, ""},        {"QQ==", false, ""},
      {"QUI=", false, ""},   {"QU+D", false, ""},         {"QU/D", false, ""},
      {"QU JD", false, ""},  {"QU.D", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<std::string> decoded = base64url_decode(c.text);
    // A mismatch stops the test here, so decoded is read below only when it holds a value.
    ASSERT_EQ(decoded.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*decoded, c.bytes);
    }
  }
}

}  // namespace
}  // namespace lib::crypto
