// Readings of the clock that keep both the wall time and the monotonic time, their text form
// for operator lines ("2006-01-02 15:04:05.123 +0700 ICT m=+0.000123456"), and the RFC 3339
// form of a wall time for machine-read records ("2006-01-02T08:04:05.123Z").
#pragma once

#include <chrono>
#include <string>

namespace lib::clock {

struct Instant {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;
};

Instant now();

// Whole seconds since the Unix epoch, rounded down.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);

// The system clock now, in whole Unix seconds rounded down.
std::int64_t unix_seconds_now();

// Date and local time of day (fraction of a second only when there is one, at most nine
// digits, trailing zeros dropped), the local zone's offset and abbreviation, then "m=+" and the
// seconds since the process started, with nine decimals.
std::string format(const Instant& instant);

// The wall time in UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ": always three decimals, rounded down to the
// millisecond.
std::string utc_millis(std::chrono::system_clock::time_point t);

}  // namespace lib::clock
