#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>
#include <vector>

#include "lib/core/blocking.hpp"
#include "lib/core/clock.hpp"
#include "lib/core/io.hpp"
#include "lib/core/keyed_lock.hpp"
#include "lib/core/mask.hpp"
#include "lib/core/open_files.hpp"
#include "lib/core/quote.hpp"
#include "lib/core/utf8.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Utf8, EveryByteThatBeginsNoValidSequenceIsOneReplacement) {
  struct Case {
    std::string input;
    std::string sanitized;
    std::size_t length;
  };
  const Case cases[] = {
      {"abc", "abc", 3},
      {"\xC3\xA9", "\xC3\xA9", 1},                                  // é
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 1},                  // four bytes
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},                  // cut after two bytes
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 4},  // > U+10FFFF
      {"a\xFFz", "a\xEF\xBF\xBDz", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(lib::utf8::sanitize(c.input), c.sanitized);
    EXPECT_EQ(lib::utf8::length(c.input), c.length);
  }
}

TEST(Quote, EscapesWhatIsNotPrintable) {
  EXPECT_EQ(lib::quote("ab"), "\"ab\"");
  EXPECT_EQ(lib::quote("a\"b\\"), "\"a\\\"b\\\\\"");
  EXPECT_EQ(lib::quote("\n\t\x01"), "\"\\n\\t\\x01\"");
  EXPECT_EQ(lib::quote("\xC3\xA9"), "\"\xC3\xA9\"");
  EXPECT_EQ(lib::quote("\xFF"), "\"\\xff\"");
  EXPECT_EQ(lib::quote("\xC2\x85"), "\"\\u0085\"");
}

TEST(Mask, HidesOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"redis://:secret@host:6379/0", "redis://:xxxxx@host:6379/0"},
      {"redis://user:secret@host", "redis://user:xxxxx@host"},
      {"mongodb://u:p%40ss@h1:1,h2:2/db?replicaSet=r",
       "mongodb://u:xxxxx@h1:1,h2:2/db?replicaSet=r"},
      {"mongodb://user@host/", "mongodb://user@host/"},
      {"redis://host:6379", "redis://host:6379"},
      {"", ""},
      {"not a url", "not a url"},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(lib::mask_url_password(url), masked) << url;
}

TEST(Clock, FormatShowsFractionZoneAndMonotonicReading) {
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  tzset();
  const auto epoch = std::chrono::system_clock::time_point{};
  lib::clock::Instant instant{epoch + 1'700'000'000s + 120ms, lib::clock::now().mono};
  const std::string text = lib::clock::format(instant);
  EXPECT_TRUE(
      std::regex_match(text, std::regex(R"(2023-11-14 22:13:20\.12 \+0000 UTC m=\+\d+\.\d{9})")))
      << text;
  instant.wall = epoch + 1'700'000'000s;
  EXPECT_TRUE(std::regex_match(lib::clock::format(instant),
                               std::regex(R"(2023-11-14 22:13:20 \+0000 UTC m=\+\d+\.\d{9})")));
  EXPECT_EQ(lib::clock::unix_seconds(epoch - 1ms), -1);
}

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

TEST(OpenFiles, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t hard = limit.rlim_max;
  limit.rlim_cur = std::min<rlim_t>(hard, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  const std::size_t raised = lib::raise_open_file_limit();
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, hard);
  if (hard != RLIM_INFINITY) {
    EXPECT_EQ(raised, static_cast<std::size_t>(hard));
  }
}

}  // namespace
