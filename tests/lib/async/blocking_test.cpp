#include "lib/async/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Blocking, ResultArrivesOrTheDeadlineWins) {
  // The dropped call still finishes on the pool, and the context must outlive it: the pool is
  // declared after the context, so its threads are joined first.
  boost::asio::io_context io;
  boost::asio::thread_pool pool(2);
  std::optional<int> fast;
  std::optional<int> slow;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        fast = co_await lib::async::run_blocking(
            pool, [] { return 7; }, std::chrono::steady_clock::now() + 5s);
        slow = co_await lib::async::run_blocking(
            pool,
            [] {
              std::this_thread::sleep_for(300ms);
              return 8;
            },
            std::chrono::steady_clock::now() + 50ms);
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(fast, 7);
  EXPECT_EQ(slow, std::nullopt);
}

TEST(Blocking, AnExceptionOfTheCallReachesTheAwaitingCoroutine) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  std::string caught;
  std::optional<int> after;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        try {
          co_await lib::async::run_blocking(
              pool, []() -> int { throw std::runtime_error("refused"); },
              std::chrono::steady_clock::now() + 5s);
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
        // Without a deadline too, and the coroutine goes on awaiting others.
        after = co_await lib::async::run_blocking(pool, [] { return 9; });
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(caught, "refused");
  EXPECT_EQ(after, 9);
}

TEST(Blocking, WorkQueuedOnOnePoolDoesNotDelayAnother) {
  boost::asio::io_context io;
  boost::asio::thread_pool busy(1);
  boost::asio::thread_pool free(1);
  std::optional<int> quick;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Ten seconds of work ahead on the busy pool; none of it on the other one.
        for (int i = 0; i < 20; ++i) {
          boost::asio::post(busy, [] { std::this_thread::sleep_for(500ms); });
        }
        quick = co_await lib::async::run_blocking(
            free, [] { return 1; }, std::chrono::steady_clock::now() + 5s);
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(quick, 1);
  busy.stop();
}

}  // namespace
