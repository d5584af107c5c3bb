#include "lib/async/keyed_lock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>

#include "lib/async/io.hpp"

namespace {

using namespace std::chrono_literals;

TEST(KeyedLock, OneHolderPerKeyOthersRunFreely) {
  boost::asio::io_context io;
  lib::async::KeyedLock lock;
  std::atomic<int> inside_a{0};
  int max_inside_a = 0;
  int inside_total = 0;
  int max_total = 0;
  auto worker = [&](std::string key) -> boost::asio::awaitable<void> {
    const auto guard = co_await lock.acquire(key);
    const bool is_a = key == "a";
    if (is_a) max_inside_a = std::max(max_inside_a, ++inside_a);
    max_total = std::max(max_total, ++inside_total);
    boost::asio::steady_timer t(io, 20ms);
    co_await t.async_wait(boost::asio::use_awaitable);
    --inside_total;
    if (is_a) --inside_a;
  };
  for (int i = 0; i < 5; ++i) boost::asio::co_spawn(io, worker("a"), boost::asio::detached);
  for (int i = 0; i < 5; ++i) {
    boost::asio::co_spawn(io, worker("k" + std::to_string(i)), boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(max_inside_a, 1);
  EXPECT_GE(max_total, 6);
}

TEST(KeyedLock, CoroutinesOfSeveralLoopsContendOnOneKey) {
  lib::async::Loops loops(4);
  lib::async::KeyedLock lock;
  constexpr int kPerLoop = 10;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::atomic<int> finished{0};
  int unguarded = 0;  // written only under the lock, from every loop's thread
  for (std::size_t loop = 0; loop < loops.size(); ++loop) {
    for (int i = 0; i < kPerLoop; ++i) {
      boost::asio::co_spawn(
          loops[loop],
          [&, loop]() -> boost::asio::awaitable<void> {
            {
              const auto guard = co_await lock.acquire("a");
              const int now = ++inside;
              int seen = max_inside.load();
              while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
              }
              ++unguarded;
              boost::asio::steady_timer t(loops[loop], 1ms);
              co_await t.async_wait(boost::asio::use_awaitable);
              --inside;
            }
            if (++finished == kPerLoop * static_cast<int>(loops.size())) loops.stop();
          },
          boost::asio::detached);
    }
  }
  loops.run();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(unguarded, kPerLoop * static_cast<int>(loops.size()));
}

}  // namespace
