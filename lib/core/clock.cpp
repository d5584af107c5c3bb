/*
 * Takes paired wall and steady readings and renders wall times as text. Both text forms floor the
 * time to whole seconds, let the C library split those into calendar fields, and print what
 * remains as the fraction. The monotonic figure counts from a reading taken when this file's
 * statics are initialised.
 */
#include "lib/core/clock.hpp"

#include <cstdio>
#include <ctime>

namespace lib::clock {

namespace {

const std::chrono::steady_clock::time_point process_start = std::chrono::steady_clock::now();

}  // namespace

Instant now() {
  return Instant{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t unix_seconds_now() { return unix_seconds(std::chrono::system_clock::now()); }

std::string format(const Instant& instant) {
  using namespace std::chrono;
  const std::int64_t seconds = unix_seconds(instant.wall);
  // Because the seconds were floored, this stays within 0 to 999999999 even before 1970: -0.25 s
  // floors to -1 and leaves 750000000.
  const auto nanos = duration_cast<nanoseconds>(instant.wall.time_since_epoch()).count() -
                     seconds * 1'000'000'000LL;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);

  char text[128];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::string out(text, n);
  if (nanos != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, "%09lld", static_cast<long long>(nanos));
    std::string digits(fraction);
    // 120000000 becomes "12". A nonzero digit is certain here, since nanos is not 0.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  const long offset = local.tm_gmtoff;
  // The sign is printed separately, so the divisions need a non-negative value: -12600 gives
  // "-0330".
  const long magnitude = offset < 0 ? -offset : offset;
  std::snprintf(text, sizeof text, " %c%02ld%02ld %s", offset < 0 ? '-' : '+', magnitude / 3600,
                (magnitude % 3600) / 60, local.tm_zone != nullptr ? local.tm_zone : "");
  out += text;

  const auto since_start = duration_cast<nanoseconds>(instant.mono - process_start).count();
  std::snprintf(text, sizeof text, " m=+%lld.%09lld",
                static_cast<long long>(since_start / 1'000'000'000LL),
                static_cast<long long>(since_start % 1'000'000'000LL));
  out += text;
  return out;
}

std::string utc_millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const std::int64_t millis = floor<milliseconds>(t.time_since_epoch()).count();
  const std::int64_t seconds = unix_seconds(t);
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // Continues at n, overwriting the terminator that strftime left.
  std::snprintf(text + n, sizeof text - n, ".%03lldZ",
                static_cast<long long>(millis - seconds * 1000));
  return text;
}

}  // namespace lib::clock
