#include "lib/core/duration.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>

#include "lib/core/quote.hpp"

namespace lib {

namespace {

using std::chrono::nanoseconds;

Error fail(std::string message) { return Error::InvalidArgument(std::move(message)); }

struct Unit {
  std::string_view name;
  std::int64_t nanos;
};

// Longer names first, so that "ms" is not read as "m" followed by "s".
constexpr Unit kUnits[] = {{"ns", 1},
                           {"us", 1'000},
                           {"ms", 1'000'000},
                           {"s", 1'000'000'000},
                           {"m", 60'000'000'000},
                           {"h", 3'600'000'000'000}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

Result<Limit> parse_unit_duration(std::string_view text) {
  const std::string invalid = "invalid duration " + quote(text);
  const std::string too_large = "duration " + quote(text) + " is out of range";
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return fail(invalid);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t total = 0;
  while (!rest.empty()) {
    std::int64_t whole = 0;
    bool whole_digits = false;
    bool overflow = false;
    while (!rest.empty() && is_digit(rest.front())) {
      whole_digits = true;
      const int digit = rest.front() - '0';
      // Tested before multiplying, since signed overflow is undefined. Digits are still consumed
      // after an overflow, so the scan ends where the number does.
      if (whole > (kMax - digit) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + digit;
      rest.remove_prefix(1);
    }
    long double fraction = 0;
    bool fraction_digits = false;
    if (!rest.empty() && rest.front() == '.') {
      rest.remove_prefix(1);
      long double scale = 0.1L;
      while (!rest.empty() && is_digit(rest.front())) {
        fraction_digits = true;
        fraction += (rest.front() - '0') * scale;
        scale /= 10;
        rest.remove_prefix(1);
      }
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!whole_digits && !fraction_digits) return fail(invalid);
    if (overflow) return fail(too_large);
    std::size_t unit_length = 0;
    // The name runs to the next digit or point and must equal a table entry as a whole: "1m30s"
    // yields "m", then "s". A space becomes part of the name and makes it unknown.
    while (unit_length < rest.size() && !is_digit(rest[unit_length]) && rest[unit_length] != '.') {
      ++unit_length;
    }
    const std::string_view unit_name = rest.substr(0, unit_length);
    if (unit_name.empty()) return fail("missing unit in duration " + quote(text));
    const auto unit = std::find_if(std::begin(kUnits), std::end(kUnits),
                                   [&](const Unit& u) { return u.name == unit_name; });
    if (unit == std::end(kUnits)) {
      return fail("unknown unit " + quote(unit_name) + " in duration " + quote(text));
    }
    rest.remove_prefix(unit_length);
    if (whole > kMax / unit->nanos) return fail(too_large);
    const std::int64_t part_whole = whole * unit->nanos;
    // The cast drops anything below one nanosecond.
    const auto part_fraction = static_cast<std::int64_t>(fraction * unit->nanos);
    // The first test ensures that the two parts can be summed, which also keeps the subtraction in
    // the second from going below zero.
    if (part_whole > kMax - part_fraction || total > kMax - part_whole - part_fraction) {
      return fail(too_large);
    }
    total += part_whole + part_fraction;
  }
  // Reached only after the full text has parsed, so "-5x" is still an error while "-1m30s"
  // switches the limit off.
  if (negative || total == 0) return Limit{};
  return Limit{nanoseconds(total)};
}

}  // namespace

Result<Limit> parse_duration(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t seconds = 0;
  // from_chars accepts a leading '-' but no '+', so one '+' was stripped above. "1.5s" stops at
  // the point and goes to the unit parser; "++5" and "+-5" go there too and are refused as
  // invalid.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (digits.empty() || digits.front() == '+' || end != digits.data() + digits.size() ||
      (text.front() == '+' && digits.front() == '-')) {
    return parse_unit_duration(text);
  }
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // On a range error from_chars leaves seconds at 0, so without the ec test an oversized number
  // would switch the limit off.
  if (ec == std::errc::result_out_of_range || seconds > kMaxSeconds) {
    return fail("duration " + quote(text) + " is out of range");
  }
  if (seconds <= 0) return Limit{};
  return Limit{std::chrono::seconds(seconds)};
}

std::chrono::steady_clock::time_point deadline_after(Limit limit) {
  using Clock = std::chrono::steady_clock;
  constexpr Clock::time_point kNever = Clock::time_point::max();
  if (!limit) return kNever;
  const Clock::time_point now = Clock::now();
  // Compares with the time remaining before adding, because now + *limit could overflow.
  if (*limit >= std::chrono::duration_cast<nanoseconds>(kNever - now)) return kNever;
  return now + std::chrono::duration_cast<Clock::duration>(*limit);
}

}  // namespace lib
