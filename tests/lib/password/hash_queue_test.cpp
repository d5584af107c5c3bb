#include "lib/password/hash_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <variant>
#include <vector>

namespace lib::password {
namespace {

using namespace std::chrono_literals;
using Place = HashQueue::Place;

double Milliseconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

bool Admitted(const std::variant<Place, std::chrono::seconds>& outcome) {
  return std::holds_alternative<Place>(outcome);
}

TEST(HashQueue, AdmitsTheWorkTheLimitHoldsAndSaysWhenThereIsRoomAgain) {
  // Two threads and hashes of 100 ms: twenty waiting hashes are one second of work.
  HashQueue queue(2, 1s);
  for (int i = 0; i < 8; ++i) queue.timed(100ms);
  std::vector<Place> places;
  for (int i = 0; i < 20; ++i) {
    auto outcome = queue.admit();
    ASSERT_TRUE(Admitted(outcome)) << i;
    places.push_back(std::get<Place>(std::move(outcome)));
  }
  EXPECT_EQ(queue.waiting(), 20u);
  const auto refused = queue.admit();
  ASSERT_FALSE(Admitted(refused));
  EXPECT_EQ(std::get<std::chrono::seconds>(refused), 1s);
  EXPECT_EQ(queue.waiting(), 20u);

  // A started hash gives its place back; so does one that never starts.
  places[0].release();
  places.pop_back();
  EXPECT_EQ(queue.waiting(), 18u);
  EXPECT_TRUE(Admitted(queue.admit()));
  EXPECT_EQ(queue.waiting(), 18u);
}

TEST(HashQueue, TheWaitUntilThereIsRoomGrowsWithTheExcess) {
  // One thread and hashes of 4.5 s: even the first hash is 3.5 s beyond the limit.
  HashQueue queue(1, 1s);
  for (int i = 0; i < 64; ++i) queue.timed(4500ms);
  ASSERT_GT(queue.mean(), 4490ms);
  const auto refused = queue.admit();
  ASSERT_FALSE(Admitted(refused));
  EXPECT_EQ(std::get<std::chrono::seconds>(refused), 4s);
  EXPECT_EQ(queue.waiting(), 0u);
}

TEST(HashQueue, WithoutALimitEverythingIsAdmitted) {
  HashQueue queue(1, std::nullopt);
  std::vector<Place> places;
  for (int i = 0; i < 10'000; ++i) {
    auto outcome = queue.admit();
    ASSERT_TRUE(Admitted(outcome));
    places.push_back(std::get<Place>(std::move(outcome)));
  }
  EXPECT_EQ(queue.waiting(), 10'000u);
}

TEST(HashQueue, TheMeanStartsAtTheFirstEstimateAndFollowsTheLatestHashes) {
  HashQueue queue(4, 30s);
  EXPECT_EQ(queue.mean(), HashQueue::kFirstEstimate);
  for (int i = 0; i < 100; ++i) queue.timed(40ms);
  EXPECT_NEAR(Milliseconds(queue.mean()), 40, 1);
  for (int i = 0; i < 100; ++i) queue.timed(80ms);
  EXPECT_NEAR(Milliseconds(queue.mean()), 80, 1);
}

}  // namespace
}  // namespace lib::password
