#include "lib/password/bcrypt.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using lib::password::hash;
using lib::password::verify;

TEST(Bcrypt, HashHasTheStandardFormAndVerifies) {
  const auto h = hash("Passw0rd!");
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_TRUE(std::regex_match(*h, std::regex(R"(\$2a\$10\$[./A-Za-z0-9]{53})"))) << *h;
  EXPECT_TRUE(verify("Passw0rd!", *h));
  EXPECT_FALSE(verify("passw0rd!", *h));
}

TEST(Bcrypt, EverySaltIsFresh) {
  const auto a = hash("same password 1!", 4);
  const auto b = hash("same password 1!", 4);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(verify("same password 1!", *a));
  EXPECT_TRUE(verify("same password 1!", *b));
}

TEST(Bcrypt, SeventyTwoBytesIsTheLimitAndNothingIsCut) {
  const std::string at_limit(72, 'a');
  const auto h = hash(at_limit, 4);
  ASSERT_TRUE(h);
  EXPECT_TRUE(verify(at_limit, *h));
  EXPECT_FALSE(hash(at_limit + "b", 4));
  // Without the refusal a 73-byte password would match its 72-byte prefix.
  EXPECT_FALSE(verify(at_limit + "b", *h));
}

TEST(Bcrypt, ZeroByteIsRefused) { EXPECT_FALSE(hash(std::string("ab\0cd", 5), 4)); }

}  // namespace
