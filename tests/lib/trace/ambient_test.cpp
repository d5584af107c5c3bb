#include "lib/trace/ambient.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <vector>

namespace {

namespace asio = boost::asio;
using lib::trace::SpanContext;

std::shared_ptr<const SpanContext> ContextNumbered(std::uint8_t n) {
  auto context = std::make_shared<SpanContext>();
  context->trace_id.bytes[0] = n;
  context->span_id.bytes[0] = n;
  return context;
}

// Waits `rounds` times, each time noting which context is current once it is resumed.
asio::awaitable<void> NoteAfterWaits(int rounds, std::vector<const SpanContext*>& seen) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < rounds; ++i) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    seen.push_back(lib::trace::current());
  }
}

// Two coroutines interleave on one thread; each sees its own context after every resumption,
// and the thread has none once they are done.
TEST(ContextExecutorTest, EachCoroutineResumesUnderItsOwnContext) {
  asio::io_context loop;
  const auto first = ContextNumbered(1);
  const auto second = ContextNumbered(2);
  std::vector<const SpanContext*> seen_first;
  std::vector<const SpanContext*> seen_second;
  asio::co_spawn(lib::trace::ContextExecutor(loop.get_executor(), first),
                 NoteAfterWaits(5, seen_first), asio::detached);
  asio::co_spawn(lib::trace::ContextExecutor(loop.get_executor(), second),
                 NoteAfterWaits(5, seen_second), asio::detached);
  loop.run();
  EXPECT_EQ(seen_first, std::vector<const SpanContext*>(5, first.get()));
  EXPECT_EQ(seen_second, std::vector<const SpanContext*>(5, second.get()));
  EXPECT_EQ(lib::trace::current(), nullptr);
}

}  // namespace
