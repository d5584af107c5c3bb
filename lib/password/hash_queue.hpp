// Admission to the hashing pool by the work waiting in it. Each admitted hash holds a place
// until it starts; the work the places hold is estimated from the mean time of the latest
// hashes spread over the hashing threads, so that a burst is refused at once instead of
// queueing hashes that would start only after their clients have given up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <variant>

#include "lib/core/duration.hpp"

namespace lib::password {

class HashQueue {
 public:
  // The mean assumed until the first hash has been timed.
  static constexpr std::chrono::milliseconds kFirstEstimate{100};

  // threads: the hashing threads; limit: the most work that may wait, nullopt for no bound.
  HashQueue(std::size_t threads, Limit limit);
  HashQueue(const HashQueue&) = delete;
  HashQueue& operator=(const HashQueue&) = delete;

  // One admitted hash's place: held until release(), which the hash calls as it starts, or
  // until the place is destroyed, whichever comes first. Movable to the thread that hashes.
  class Place {
   public:
    Place() = default;
    explicit Place(HashQueue* queue) : queue_(queue) {}
    Place(Place&& other) noexcept : queue_(other.queue_) { other.queue_ = nullptr; }
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }
    void release();

   private:
    HashQueue* queue_ = nullptr;
  };

  // A place for one more hash, or, when the work waiting would pass the limit with it, the
  // whole seconds until it would be within the limit again (at least one).
  std::variant<Place, std::chrono::seconds> admit();

  // Feeds the time one hash took into the mean. Callable from any thread.
  void timed(std::chrono::nanoseconds took);

  // Hashes admitted and not yet started.
  std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds mean() const {
    return std::chrono::nanoseconds(mean_ns_.load(std::memory_order_relaxed));
  }

 private:
  const std::size_t threads_;
  const Limit limit_;
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::int64_t> mean_ns_;
};

// The process-wide queue in front of hashing_pool(); configure before the first admission.
void configure_hash_queue(Limit limit);
HashQueue& hash_queue();

}  // namespace lib::password
