/*
 * Checks that floor_number_literal reads a JSON-style number as text, rounds toward minus
 * infinity, clamps to the int64 range and gives nullopt for malformed text.
 */
#include "lib/crypto/numeric_date.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string_view>

namespace lib::crypto {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// kMin is also a plain result: -9223372036854775807.5 floors to it without clamping.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(NumericDate, RoundsNumberLiteralsDownToWholeSeconds) {
  // Rounding must be exact. 1700000000.99999999999999999999 would become 1700000001 as a double,
  // and -1e-400 would become zero, yet the rows ask for 1700000000 and -1. A huge exponent on 0
  // still gives 0.
  const struct {
    std::string_view literal;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"-0.0", 0},
      {"1700000000", 1700000000},
      {"1700000000.9", 1700000000},
      {"1700000000.99999999999999999999", 1700000000},
      {"-1.5", -2},
      {"-2", -2},
      {"1.7e9", 1700000000},
      {"17E8", 1700000000},
      {"1.5e+1", 15},
      {"15e-1", 1},
      {"-15e-1", -2},
      {"123456789e-3", 123456},
      {"0.5", 0},
      {"1e-400", 0},
      {"-1e-400", -1},
      {"0e999999999999999999999", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"1e400", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775807.5", kMin},
      {"-9223372036854775809", kMin},
      {"-1e400", kMin},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"01", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"+1", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1,5", std::nullopt},
      {"NaN", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    EXPECT_EQ(floor_number_literal(c.literal), c.seconds);
  }
}

}  // namespace
}  // namespace lib::crypto
