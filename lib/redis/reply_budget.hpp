// The memory that the Redis replies being read hold together, over every connection of the
// process: the bytes buffered from the wire and the trees they are parsed into. A single reply
// is bounded by its own limits (resp.hpp); the budget bounds them all at once, since a server
// that answers many commands at once with replies just under those limits could otherwise take
// the process's memory many times over.
//
// Each reader holds a share of the budget in whole chunks, so that a small reply costs one
// atomic step to take its chunk and one to give it back, and the counter is not touched again
// while the reply stays within the chunks already held.
#pragma once

#include <atomic>
#include <cstddef>

namespace lib::redis {

// What the replies being read may hold together, over the process's connections.
inline constexpr std::size_t kReplyBudgetBytes = 64 * 1024 * 1024;

class ReplyBudget {
 public:
  explicit ReplyBudget(std::size_t limit) : limit_(limit) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  // Takes bytes of the budget; takes nothing and answers false when they would pass the limit.
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes);

  std::size_t limit() const { return limit_; }
  std::size_t taken() const { return taken_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> taken_{0};
};

// The budget of every Redis connection of the process.
ReplyBudget& process_reply_budget();

// One reader's share of a budget, in whole chunks, given back when the share ends.
class BudgetShare {
 public:
  static constexpr std::size_t kChunk = 64 * 1024;

  explicit BudgetShare(ReplyBudget& budget) : budget_(&budget) {}
  BudgetShare(BudgetShare&& other) noexcept;
  BudgetShare& operator=(BudgetShare&& other) noexcept;
  ~BudgetShare();

  // Makes the share cover `bytes`; false, the share unchanged, when the budget cannot give the
  // chunks that are missing.
  bool cover(std::size_t bytes);
  // Gives back the whole chunks beyond what `bytes` needs.
  void shrink_to(std::size_t bytes);

  std::size_t held() const { return held_; }

 private:
  ReplyBudget* budget_;
  std::size_t held_ = 0;
};

}  // namespace lib::redis
