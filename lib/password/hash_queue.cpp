#include "lib/password/hash_queue.hpp"

#include <memory>
#include <optional>

#include "lib/core/cpus.hpp"

namespace lib::password {

namespace {

// Each new time weighs an eighth, so the mean follows the last dozen or so hashes.
constexpr std::int64_t kWeight = 8;

std::optional<Limit> configured_limit;

}  // namespace

HashQueue::Place& HashQueue::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = other.queue_;
    other.queue_ = nullptr;
  }
  return *this;
}

void HashQueue::Place::release() {
  if (queue_ == nullptr) return;
  queue_->waiting_.fetch_sub(1, std::memory_order_relaxed);
  queue_ = nullptr;
}

HashQueue::HashQueue(std::size_t threads, Limit limit)
    : threads_(threads == 0 ? 1 : threads),
      limit_(limit),
      mean_ns_(std::chrono::nanoseconds(kFirstEstimate).count()) {}

std::variant<HashQueue::Place, std::chrono::seconds> HashQueue::admit() {
  const std::size_t ahead = waiting_.fetch_add(1, std::memory_order_relaxed);
  Place place(this);
  if (!limit_) return place;
  // The work that waits with this hash, in the time the threads need to start all of it.
  const std::int64_t work_ns =
      static_cast<std::int64_t>(ahead + 1) * mean().count() / static_cast<std::int64_t>(threads_);
  const std::int64_t limit_ns = std::chrono::nanoseconds(*limit_).count();
  if (work_ns <= limit_ns) return place;
  constexpr std::int64_t kSecond = 1'000'000'000;
  const std::int64_t over = (work_ns - limit_ns + kSecond - 1) / kSecond;
  return std::chrono::seconds(over < 1 ? 1 : over);
}

void HashQueue::timed(std::chrono::nanoseconds took) {
  const std::int64_t before = mean_ns_.load(std::memory_order_relaxed);
  mean_ns_.store(before + (took.count() - before) / kWeight, std::memory_order_relaxed);
}

void configure_hash_queue(Limit limit) { configured_limit = limit; }

HashQueue& hash_queue() {
  static HashQueue queue(lib::usable_cpus(), configured_limit.value_or(std::chrono::seconds(30)));
  return queue;
}

}  // namespace lib::password
