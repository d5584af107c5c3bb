/*
 * Checks password hashing and verification by round trips: what hash returns is given to verify
 * with the right and with a wrong password. Passwords that bcrypt would cut or end early are
 * refused as invalid arguments. An observer, set for the whole library, is told of the
 * computations.
 */
#include "lib/password/bcrypt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace {

using lib::password::hash;
using lib::password::verify;

TEST(Bcrypt, HashHasTheStandardFormAndVerifies) {
  const auto h = hash("Passw0rd!");
  ASSERT_TRUE(h) << h.error().message;
  // Without a cost argument the cost is 10; the 53 characters are 22 of salt and 31 of digest.
  EXPECT_TRUE(std::regex_match(*h, std::regex(R"(\$2a\$10\$[./A-Za-z0-9]{53})"))) << *h;
  EXPECT_TRUE(verify("Passw0rd!", *h));
  EXPECT_FALSE(verify("passw0rd!", *h));
}

TEST(Bcrypt, EverySaltIsFresh) {
  // Each step of the cost doubles the work, so 4 takes 1/64 of the default's time.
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

// The explicit length of 5 keeps the zero byte and what follows it in the string.
TEST(Bcrypt, ZeroByteIsRefused) { EXPECT_FALSE(hash(std::string("ab\0cd", 5), 4)); }

TEST(Bcrypt, ARefusedPasswordIsAnInvalidArgument) {
  for (const std::string& password : {std::string(73, 'a'), std::string("ab\0cd", 5)}) {
    const auto h = hash(password, 4);
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().IsInvalidArgument()) << h.error().message;
  }
}

TEST(Bcrypt, ObserverSeesEveryComputationButNoRefusedPassword) {
  struct Seen {
    std::string operation;
    std::chrono::steady_clock::duration elapsed;
    bool failed;
  };
  std::vector<Seen> seen;
  lib::password::set_observer(
      [&](std::string_view operation, std::chrono::steady_clock::duration elapsed, bool failed) {
        seen.push_back({std::string(operation), elapsed, failed});
      });
  const auto h = hash("observed 1!", 4);
  ASSERT_TRUE(h);
  EXPECT_TRUE(verify("observed 1!", *h));
  EXPECT_FALSE(hash(std::string(73, 'a'), 4));
  EXPECT_FALSE(verify("observed 1!", "not a hash"));
  // The observer refers to the local vector, so it is removed before that goes out of scope.
  lib::password::set_observer(nullptr);
  EXPECT_TRUE(hash("unobserved 1!", 4));

  // Five calls, three reports: the refused password and the hash after the removal are missing,
  // while the malformed hash counts as a failed verify.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].operation, "hash");
  EXPECT_EQ(seen[1].operation, "verify");
  EXPECT_EQ(seen[2].operation, "verify");
  EXPECT_FALSE(seen[0].failed);
  EXPECT_FALSE(seen[1].failed);
  EXPECT_TRUE(seen[2].failed);
  EXPECT_GT(seen[0].elapsed.count(), 0);
}

}  // namespace
