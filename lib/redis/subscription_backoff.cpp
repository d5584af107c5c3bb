/*
 * Each sentinel's next pause bound and ready time live here: ended() writes both when a
 * subscription ends, and next() only reads them to choose whom to ask.
 */
#include "lib/redis/subscription_backoff.hpp"

#include <algorithm>

namespace lib::redis {

SubscriptionBackoff::SubscriptionBackoff(std::size_t sentinels)
    : sentinels_(sentinels), random_(std::random_device{}()) {}

void SubscriptionBackoff::ended(std::size_t index, Clock::duration held, Clock::time_point now) {
  Sentinel& sentinel = sentinels_[index];
  if (held >= kLongestResubscribePause) sentinel.pause = kFirstResubscribePause;
  const Clock::rep bound = sentinel.pause.count();
  // The second pause, bound 200 ms, falls between 100 and 200 ms.
  std::uniform_int_distribution<Clock::rep> spread(bound / 2, bound);
  sentinel.ready_at = now + Clock::duration(spread(random_));
  sentinel.pause = std::min<Clock::duration>(sentinel.pause * 2, kLongestResubscribePause);
}

SubscriptionBackoff::Next SubscriptionBackoff::next(std::size_t last, Clock::time_point now) const {
  Next earliest{.index = 0, .at = Clock::time_point::max()};
  for (std::size_t step = 1; step <= sentinels_.size(); ++step) {
    // Starting one past `last` makes `last` itself the final choice: with three sentinels and last
    // 1, the order is 2, 0, 1.
    const std::size_t index = (last + step) % sentinels_.size();
    const Clock::time_point ready_at = sentinels_[index].ready_at;
    if (ready_at <= now) return Next{.index = index, .at = now};
    if (ready_at < earliest.at) earliest = Next{.index = index, .at = ready_at};
  }
  return earliest;
}

}  // namespace lib::redis
