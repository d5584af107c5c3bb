#include "lib/async/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Blocking, ResultArrivesOrTheDeadlineWins) {
  boost::asio::io_context io;
  std::optional<int> fast;
  std::optional<int> slow;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        fast = co_await lib::async::run_blocking([] { return 7; },
                                                 std::chrono::steady_clock::now() + 5s);
        slow = co_await lib::async::run_blocking(
            [] {
              std::this_thread::sleep_for(300ms);
              return 8;
            },
            std::chrono::steady_clock::now() + 50ms);
      },
      boost::asio::detached);
  io.run();
  // The dropped call still finishes on the pool; the context must outlive it.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(fast, 7);
  EXPECT_EQ(slow, std::nullopt);
}

}  // namespace
