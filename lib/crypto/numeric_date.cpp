/*
 * Turns the decimal text of a JSON number into a whole 64-bit number, rounding down. One pass
 * checks the grammar while collecting the digits without their point and the capped exponent. The
 * place of the point then splits the digits into a whole part, accumulated as an unsigned
 * magnitude, and a fraction that is only tested for being non-zero. The sign is applied last,
 * because it decides both the rounding and the end at which the value saturates.
 */
#include "lib/crypto/numeric_date.hpp"

#include <limits>
#include <string>

namespace lib::crypto {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Exponents this large already put any non-zero digit beyond the 64-bit range (or below one),
// so capping them keeps the arithmetic small without changing a result.
constexpr std::int64_t kExponentCap = 1'000'000'000;

}  // namespace

std::optional<std::int64_t> floor_number_literal(std::string_view s) {
  std::size_t pos = 0;
  const bool negative = pos < s.size() && s[pos] == '-';
  if (negative) ++pos;
  const std::size_t int_begin = pos;
  // A leading zero stands alone, so "01" stops at the "1" and fails the end-of-text check below.
  if (pos < s.size() && s[pos] == '0') {
    ++pos;
  } else {
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
  }
  if (pos == int_begin) return std::nullopt;
  std::string digits(s.substr(int_begin, pos - int_begin));
  const std::int64_t int_digits = static_cast<std::int64_t>(digits.size());
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t frac_begin = ++pos;
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
    if (pos == frac_begin) return std::nullopt;
    digits.append(s.substr(frac_begin, pos - frac_begin));
  }
  std::int64_t exponent = 0;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    bool exponent_negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) exponent_negative = s[pos++] == '-';
    const std::size_t exp_begin = pos;
    while (pos < s.size() && IsDigit(s[pos])) {
      exponent = std::min(kExponentCap, exponent * 10 + (s[pos] - '0'));
      ++pos;
    }
    if (pos == exp_begin) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  if (pos != s.size()) return std::nullopt;

  // The value is 0.<digits> shifted left by `point` places.
  const std::int64_t point = int_digits + exponent;
  const std::int64_t count = static_cast<std::int64_t>(digits.size());
  std::int64_t first = 0;
  while (first < count && digits[first] == '0') ++first;
  if (first == count) return 0;

  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  // For "1.5e3" the digits are "15" and point is 4, so there are four whole digits and the loop
  // below supplies the two missing zeros.
  const std::int64_t whole_digits = point - first;  // significant digits before the point
  bool saturated = whole_digits > 19;
  std::uint64_t magnitude = 0;
  for (std::int64_t i = first; !saturated && i < point; ++i) {
    const unsigned digit = i < count ? static_cast<unsigned>(digits[i] - '0') : 0U;
    // The bound is 2^63, one above the largest positive result, so that the magnitude of the
    // smallest negative one still fits; testing before multiplying avoids wrap-around.
    if (magnitude > (kMax + 1 - digit) / 10) {
      saturated = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  bool fraction = false;
  for (std::int64_t i = std::max(point, first); i < count && !fraction; ++i) {
    fraction = digits[i] != '0';
  }
  if (!negative) {
    return saturated || magnitude > kMax ? std::numeric_limits<std::int64_t>::max()
                                         : static_cast<std::int64_t>(magnitude);
  }
  // Down means away from zero here: "-1.5" has magnitude 1 and a fraction, which gives -2.
  if (fraction) ++magnitude;
  if (saturated || magnitude > kMax) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

}  // namespace lib::crypto
