/*
 * Pins the exact text of the keys built in models. Parts are joined as they come, with no
 * trimming, case folding or escaping, so blanks, capitals, colons and even a NUL byte stay in the
 * key.
 */
#include "models/issuer_contract.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using namespace std::string_literals;

TEST(IssuerContract, KeysAreTheAgreedTextsJoinedByteForByte) {
  EXPECT_EQ(models::PasscodeRecordKey("A@x.io "), "otp:A@x.io ");
  // The s suffix keeps the literal's full length; a plain literal would end at the NUL.
  EXPECT_EQ(models::PasscodeRecordKey("a\0b@x.io"s), "otp:a\0b@x.io"s);
  EXPECT_EQ(models::PasscodeAttemptKey("a@x.io", 0), "otp-attempts:a@x.io:0");
  EXPECT_EQ(models::PasscodeAttemptKey("a:b@x.io", std::numeric_limits<std::uint64_t>::max()),
            "otp-attempts:a:b@x.io:18446744073709551615");
  EXPECT_EQ(models::PasscodeFailureKey("A@x.io "), "otp-failures:A@x.io ");
  EXPECT_EQ(models::LinkTokenKey("s3cret", "{UUID}"), "s3cret{UUID}");
  EXPECT_EQ(models::PasscodeKeyText("s3cret", "uuid", "a@x.io"), "s3cretuuida@x.io");
  EXPECT_EQ(models::PasscodeKeyText("", "", ""), "");
}

}  // namespace
