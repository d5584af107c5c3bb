/*
 * Counts bytes against a limit in one atomic counter, from which shares reserve whole chunks, so
 * that small growths need not touch it. A share returns its chunks when shrunk, assigned over or
 * destroyed.
 */
#include "lib/redis/reply_budget.hpp"

#include <utility>

namespace lib::redis {

namespace {

std::size_t whole_chunks(std::size_t bytes) {
  return (bytes / BudgetShare::kChunk + (bytes % BudgetShare::kChunk != 0)) * BudgetShare::kChunk;
}

}  // namespace

bool ReplyBudget::take(std::size_t bytes) {
  // Only the count is shared; no other memory is published through it.
  std::size_t taken = taken_.load(std::memory_order_relaxed);
  do {
    // Subtracting instead of adding keeps a huge size from wrapping; a failed exchange reloads the
    // count, so the limit is checked again.
    if (taken > limit_ || bytes > limit_ - taken) return false;
  } while (!taken_.compare_exchange_weak(taken, taken + bytes, std::memory_order_relaxed));
  return true;
}

void ReplyBudget::give_back(std::size_t bytes) {
  taken_.fetch_sub(bytes, std::memory_order_relaxed);
}

ReplyBudget& process_reply_budget() {
  static ReplyBudget budget(kReplyBudgetBytes);
  return budget;
}

BudgetShare::BudgetShare(BudgetShare&& other) noexcept
    : budget_(other.budget_), held_(std::exchange(other.held_, 0)) {}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
  if (this != &other) {
    // The old budget must get its bytes back before the pointer changes.
    shrink_to(0);
    budget_ = other.budget_;
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

BudgetShare::~BudgetShare() { shrink_to(0); }

bool BudgetShare::cover(std::size_t bytes) {
  if (bytes <= held_) return true;
  // Checked before rounding up, which could wrap for a huge size.
  if (bytes > budget_->limit()) return false;
  const std::size_t wanted = whole_chunks(bytes);
  if (!budget_->take(wanted - held_)) return false;
  held_ = wanted;
  return true;
}

// Holding three chunks, a shrink to one chunk plus a byte keeps two.
void BudgetShare::shrink_to(std::size_t bytes) {
  const std::size_t wanted = whole_chunks(bytes);
  if (wanted >= held_) return;
  budget_->give_back(held_ - wanted);
  held_ = wanted;
}

}  // namespace lib::redis
