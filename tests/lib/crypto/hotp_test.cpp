/*
 * Fixes the codes hotp_code must give and the input hotp_validate tolerates. Validation gets the
 * key as base32 text, so the tests encode kKeyText first and then vary the spelling of passcode or
 * secret.
 */
#include "lib/crypto/hotp.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/crypto/base32.hpp"

namespace lib::crypto {
namespace {

TEST(Hotp, CodesForTheRfc4226KeyWithSha256) {
  const std::string_view expected[] = {"875740", "247374", "254785", "496144", "480556",
                                       "697997", "191609", "579288", "895912", "184989"};
  // The counter is also the index into expected, so the codes there must stay in counter order.
  for (std::uint64_t counter = 0; counter < 10; ++counter) {
    SCOPED_TRACE(counter);
    EXPECT_EQ(hotp_code("12345678901234567890", counter), expected[counter]);
  }
}

// The key text of a passcode: secret, UUID and address joined.
constexpr std::string_view kKeyText = "s3cr3t123e4567-e89b-12d3-a456-426614174000alice@example.com";

TEST(Hotp, CodesKeepTheirLeadingZerosAndTheCounterIsBigEndian) {
  EXPECT_EQ(hotp_code(kKeyText, 0), "549695");
  // 48919 has five digits and 660 three; the code must be filled with zeros on the left to six.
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
  // Trimming works on UTF-8 code points: U+00A0 and U+3000 go, while U+200B, U+180E and the lone
  // byte FF stay and make the passcode longer than six bytes. An inner blank is not removed
  // either.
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
  // The same passcode is refused for the counter just before its own.
  EXPECT_FALSE(hotp_validate("000660", secret, 67));
}

TEST(Hotp, SecretIsTrimmedPaddedAndUpperCasedBeforeDecoding) {
  const std::string secret = base32_encode(kKeyText);
  const std::string unpadded = secret.substr(0, secret.find('='));
  std::string lower = secret;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Each form must lead to the same key bytes, since all are checked with the code for counter 0.
  for (const std::string& form : {unpadded, lower, " " + secret + "\n"}) {
    SCOPED_TRACE(form);
    EXPECT_TRUE(hotp_validate("549695", form, 0));
  }
  EXPECT_FALSE(hotp_validate("549695", "1NVALID", 0));
}

}  // namespace
}  // namespace lib::crypto
