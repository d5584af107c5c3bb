/*
 * Checks that random_bytes succeeds with the exact length asked for and does not repeat itself or
 * return an unfilled buffer.
 */
#include "lib/crypto/random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(RandomBytes, GivesTheCountAskedForAndNeverTheSameBytesTwice) {
  // Zero is a valid request and yields an empty string.
  const std::size_t counts[] = {0, 1, 16, 4096};
  for (const std::size_t count : counts) {
    const lib::Result<std::string> bytes = lib::crypto::random_bytes(count);
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(bytes->size(), count);
  }
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const lib::Result<std::string> bytes = lib::crypto::random_bytes(16);
    ASSERT_TRUE(bytes) << bytes.error().message;
    // insert reports false for a value seen before; a chance repeat of 16 random bytes is
    // negligible.
    EXPECT_TRUE(seen.insert(*bytes).second);
  }
  // 4096 bytes all zero, as the buffer starts, would mean nothing was written into it.
  const lib::Result<std::string> large = lib::crypto::random_bytes(4096);
  ASSERT_TRUE(large);
  EXPECT_NE(*large, std::string(4096, '\0'));
}

}  // namespace
