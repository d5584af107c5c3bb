// When each sentinel of a set may be asked again for the subscription to its announcements: a
// connection or subscription that fails or closes leaves its sentinel alone for a pause that
// doubles from 100 ms up to 5 s, each pause drawn from its upper half so that many clients do
// not return at once; a subscription that lasted at least the longest pause starts the doubling
// again. Meanwhile the other sentinels are taken in turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <random>
#include <vector>

namespace lib::redis {

inline constexpr std::chrono::milliseconds kFirstResubscribePause{100};
inline constexpr std::chrono::milliseconds kLongestResubscribePause{5000};

class SubscriptionBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  // Every sentinel may be asked at once.
  explicit SubscriptionBackoff(std::size_t sentinels);

  // The connection or subscription to sentinel `index` ended at `now`, the subscription having
  // been held for `held` (zero when it was never made).
  void ended(std::size_t index, Clock::duration held, Clock::time_point now);

  struct Next {
    std::size_t index = 0;
    Clock::time_point at;  // not before then
  };

  // The sentinel to ask next after sentinel `last`: the first one in turn whose pause is over at
  // `now`, else the one whose pause ends first.
  Next next(std::size_t last, Clock::time_point now) const;

 private:
  struct Sentinel {
    Clock::duration pause = kFirstResubscribePause;  // the next one's upper bound
    Clock::time_point ready_at;
  };

  std::vector<Sentinel> sentinels_;
  std::minstd_rand random_;
};

}  // namespace lib::redis
