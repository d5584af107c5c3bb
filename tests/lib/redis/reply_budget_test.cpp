#include "lib/redis/reply_budget.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>

#include "lib/redis/resp.hpp"

namespace lib::redis {
namespace {

using Status = ParseResult::Status;

constexpr std::size_t kMiB = 1024 * 1024;

std::string integers(std::size_t count) {
  std::string items;
  for (std::size_t i = 0; i < count; ++i) items += ":1\r\n";
  return items;
}

std::string bulk(std::size_t length) {
  return "$" + std::to_string(length) + "\r\n" + std::string(length, 'x') + "\r\n";
}

std::string over(std::size_t limit) {
  return "replies being read would hold more than " + std::to_string(limit) + " bytes";
}

struct Read {
  std::size_t replies = 0;
  ParseResult last;  // the first result that is not a reply
};

// Feeds the bytes at once and takes every reply they complete.
Read read_all(ReplyReader& reader, const std::string& data) {
  reader.feed(data);
  Read read;
  for (;;) {
    read.last = reader.next();
    if (read.last.status != Status::kComplete) return read;
    ++read.replies;
  }
}

TEST(ReplyBudget, GivesNoMoreThanItsLimit) {
  ReplyBudget budget(100);
  EXPECT_TRUE(budget.take(60));
  EXPECT_FALSE(budget.take(41));
  EXPECT_EQ(budget.taken(), 60u);
  EXPECT_TRUE(budget.take(40));
  EXPECT_FALSE(budget.take(1));
  budget.give_back(100);
  EXPECT_TRUE(budget.take(100));
}

TEST(ReplyBudget, ReadersHoldTheirBuffersAndTreesAgainstOneBudget) {
  constexpr std::size_t kLimit = kMiB;
  // One reader holds what it read first (a reply left open, or replies it finished), and a
  // second reader then reads its reply under the same budget. About 120 bytes count for each
  // element node, and the characters of a string count as soon as it is declared, again once
  // they are buffered.
  const struct {
    std::string what;
    std::string held;
    std::string asked;
    bool fits;
  } cases[] = {
      {"an open aggregate's nodes leave the rest", "*6000\r\n", "*2000\r\n" + integers(2000), true},
      {"a reply that would pass what is left is refused by its header", "*6000\r\n", "*3000\r\n",
       false},
      {"a declared string counts before its bytes come", "$700000\r\n", "$400000\r\n", false},
      {"a string counts its buffered bytes and its characters", "", bulk(600'000), false},
      {"a string within the budget both ways", "", bulk(400'000), true},
      {"a finished reply gives its share back", "*6000\r\n" + integers(6000),
       "*7000\r\n" + integers(7000), true},
      {"a finished string gives its share back", bulk(450'000), bulk(450'000), true},
      {"a failed reader gives its share back", "*6000\r\n" + integers(10) + "?\r\n",
       "*7000\r\n" + integers(7000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReplyBudget budget(kLimit);
    {
      ReplyReader first(ReplyLimits{.budget = &budget});
      read_all(first, c.held);
      const std::size_t held = budget.taken();
      ReplyReader second(ReplyLimits{.budget = &budget});
      const Read asked = read_all(second, c.asked);
      if (c.fits) {
        EXPECT_EQ(asked.replies, 1u) << asked.last.problem;
      } else {
        EXPECT_EQ(asked.last.status, Status::kMalformed);
        EXPECT_EQ(asked.last.problem, over(kLimit));
      }
      // Its reply finished or refused, the second reader holds nothing.
      EXPECT_EQ(budget.taken(), held);
    }
    EXPECT_EQ(budget.taken(), 0u);
  }
}

TEST(ReplyBudget, AMovedReaderTakesItsShareAlong) {
  ReplyBudget budget(kMiB);
  ReplyReader moved(ReplyLimits{.budget = &budget});
  {
    ReplyReader reader(ReplyLimits{.budget = &budget});
    read_all(reader, "*6000\r\n" + integers(10));
    const std::size_t held = budget.taken();
    EXPECT_GT(held, 6000u * sizeof(Reply));
    moved = std::move(reader);
    EXPECT_EQ(budget.taken(), held);
  }
  // The reader moved from gave back nothing that the moved one still holds.
  EXPECT_GT(budget.taken(), 6000u * sizeof(Reply));
  EXPECT_EQ(read_all(moved, integers(5990)).replies, 1u);
  EXPECT_EQ(budget.taken(), 0u);
}

TEST(ReplyBudget, TheProcessBudgetRefusesWhatOneReplysLimitsAllow) {
  // 1,048,000 empty strings: 6 MB on the wire and fewer elements than one reply may have, but
  // their nodes alone pass the process's budget of 64 MiB.
  EXPECT_EQ(kReplyBudgetBytes, 64 * kMiB);
  const std::string header = "*1048000\r\n";
  ReplyBudget roomy(4 * kMaxParsedBytes);
  ReplyReader alone(ReplyLimits{.budget = &roomy});
  EXPECT_EQ(read_all(alone, header).last.status, Status::kIncomplete);
  ReplyReader shared;
  EXPECT_EQ(read_all(shared, header).last.problem, over(kReplyBudgetBytes));
  EXPECT_EQ(process_reply_budget().taken(), 0u);
}

}  // namespace
}  // namespace lib::redis
