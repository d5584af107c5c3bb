/*
 * Pins keyed hashes and the six-digit codes built on them to fixed outputs. hmac returns raw
 * bytes, which Hex turns into text for comparison. hotp_code takes the key text itself, whereas
 * hotp_validate takes that text in base32 along with the passcode and counter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/crypto/base32.hpp"
#include "lib/crypto/hmac.hpp"
#include "lib/crypto/hotp.hpp"

namespace lib::crypto {
namespace {

// Each byte gives two digits, high half first: 0x0b becomes 0b. The casts matter where char is
// signed, since a byte such as 0xb0 would otherwise be negative and shift to a negative index.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

TEST(Hmac, MatchesTheRfc4231Vectors) {
  // SHA-256 works on 64-byte blocks and SHA-384 and SHA-512 on 128-byte ones, so the 131-byte key
  // is too long for each and must be hashed first. The strings are named because the table only
  // holds views of them.
  const std::string key_b(20, '\x0b');
  const std::string key_aa(131, '\xaa');
  const std::string_view large = "Test Using Larger Than Block-Size Key - Hash Key First";
  const struct {
    HmacHash hash;
    std::string_view key;
    std::string_view data;
    std::string_view hex;
  } cases[] = {
      {HmacHash::sha256, key_b, "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {HmacHash::sha256, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {HmacHash::sha256, key_aa, large,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {HmacHash::sha384, key_b, "Hi There",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2"
       "fa9cb6"},
      {HmacHash::sha384, key_aa, large,
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163"
       "f44952"},
      {HmacHash::sha512, "Jefe", "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8"
       "f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {HmacHash::sha512, key_aa, large,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d"
       "6a1e5295e64f73f63f0aec8b915a985d786598"},
      {HmacHash::sha256, "", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(Hex(hmac(c.hash, c.key, c.data)), c.hex);
  }
}

TEST(Hmac, ConstantTimeEqualityComparesLengthAndEveryByte) {
  EXPECT_TRUE(equal_constant_time("", ""));
  EXPECT_TRUE(equal_constant_time("abc", "abc"));
  EXPECT_FALSE(equal_constant_time("abc", "abd"));
  EXPECT_FALSE(equal_constant_time("xbc", "abc"));
  EXPECT_FALSE(equal_constant_time("abc", "abcd"));
  EXPECT_FALSE(equal_constant_time("", "a"));
}

TEST(Hotp, CodesForTheRfc4226KeyWithSha256) {
  // RFC 4226 prints its codes for HMAC-SHA-1, so these differ from its table though the key and
  // counters are the same.
  const std::string_view expected[] = {"875740", "247374", "254785", "496144", "480556",
                                       "697997", "191609", "579288", "895912", "184989"};
  for (std::uint64_t counter = 0; counter < 10; ++counter) {
    SCOPED_TRACE(counter);
    EXPECT_EQ(hotp_code("12345678901234567890", counter), expected[counter]);
  }
}

// The key text of a passcode: secret, UUID and address joined.
constexpr std::string_view kKeyText = "s3cr3t123e4567-e89b-12d3-a456-426614174000alice@example.com";

TEST(Hotp, CodesKeepTheirLeadingZerosAndTheCounterIsBigEndian) {
  // 0 and UINT64_MAX have the same bytes in either order, so counters 10 and 68 are the ones that
  // pin byte order.
  EXPECT_EQ(hotp_code(kKeyText, 0), "549695");
  EXPECT_EQ(hotp_code(kKeyText, 10), "048919");
  EXPECT_EQ(hotp_code(kKeyText, 68), "000660");
  EXPECT_EQ(hotp_code(kKeyText, UINT64_MAX), "717544");
  EXPECT_EQ(hotp_code("", 0), "356306");
}

TEST(Hotp, ValidationTrimsWhiteSpaceAndNeedsExactlySixBytes) {
  const std::string secret = base32_encode(kKeyText);
  EXPECT_EQ(secret,
            "OMZWG4RTOQYTEM3FGQ2TMNZNMU4DSYRNGEZGIMZNME2DKNRNGQZDMNRRGQYTONBQGAYGC3DJMNSUAZLYMFWXA3"
            "DFFZRW63I=");
  // Comparison is by text, so 660 fails although it is the same number as 000660. Literals are
  // split after \x escapes because the digits that follow would be read as part of the escape.
  const struct {
    std::string_view passcode;
    bool match;
  } cases[] = {
      {"000660", true},
      {" 000660 ", true},
      {"000660\n", true},
      {"\t\r\n\v\f000660", true},
      {"\xc2\xa0"
       "000660\xe3\x80\x80",
       true},  // U+00A0, U+3000
      {"\xc2\x85"
       "000660\xe2\x80\xa8",
       true},  // U+0085, U+2028
      {"\xe1\x9a\x80\xe2\x80\x8a"
       "000660\xe2\x81\x9f",
       true},  // U+1680, U+200A, U+205F
      {"\xe2\x80\x8b"
       "000660",
       false},  // U+200B is no white space
      {"\xe1\xa0\x8e"
       "000660",
       false},  // nor is U+180E
      {"660", false},
      {"00660", false},
      {"0006600", false},
      {"000 660", false},
      {"000661", false},
      {"", false},
      {"\xff"
       "000660",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passcode);
    EXPECT_EQ(hotp_validate(c.passcode, secret, 68), c.match);
  }
  // The code for 68 fails at 67, so validation does not look one counter ahead.
  EXPECT_FALSE(hotp_validate("000660", secret, 67));
}

TEST(Hotp, SecretIsTrimmedPaddedAndUpperCasedBeforeDecoding) {
  const std::string secret = base32_encode(kKeyText);
  // The 59 key bytes leave four over, so the text ends in a single pad for this to cut.
  const std::string unpadded = secret.substr(0, secret.find('='));
  std::string lower = secret;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& form : {unpadded, lower, " " + secret + "\n"}) {
    SCOPED_TRACE(form);
    EXPECT_TRUE(hotp_validate("549695", form, 0));
  }
  // The digit 1 is outside the base32 alphabet; a secret that cannot be decoded gives false.
  EXPECT_FALSE(hotp_validate("549695", "1NVALID", 0));
}

}  // namespace
}  // namespace lib::crypto
