/*
 * Compares hmac with published results for three hashes, reading its raw bytes through hex_lower,
 * and checks equal_constant_time by its results alone.
 */
#include "lib/crypto/hmac.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "lib/core/hex.hpp"

namespace lib::crypto {
namespace {

TEST(Hmac, MatchesTheRfc4231Vectors) {
  // Both keys must be named strings: the table keeps string_views, which would dangle on
  // temporaries by the time the loop runs.
  const std::string key_b(20, '\x0b');
  const std::string key_aa(131, '\xaa');
  const std::string_view large = "Test Using Larger Than Block-Size Key - Hash Key First";
  // The 131 bytes of key_aa exceed the block size of each hash, 64 bytes for SHA-256 and 128 for
  // the others, so those rows need the key hashed before use. The last row shows that an empty key
  // and message are valid input.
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
    EXPECT_EQ(hex_lower(hmac(c.hash, c.key, c.data)), c.hex);
  }
}

TEST(Hmac, ConstantTimeEqualityComparesLengthAndEveryByte) {
  EXPECT_TRUE(equal_constant_time("", ""));
  EXPECT_TRUE(equal_constant_time("abc", "abc"));
  // The unequal pairs put the difference in the last byte, then the first, then in length alone,
  // so a comparison that stopped at the shorter text would fail.
  EXPECT_FALSE(equal_constant_time("abc", "abd"));
  EXPECT_FALSE(equal_constant_time("xbc", "abc"));
  EXPECT_FALSE(equal_constant_time("abc", "abcd"));
  EXPECT_FALSE(equal_constant_time("", "a"));
}

}  // namespace
}  // namespace lib::crypto
