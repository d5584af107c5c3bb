// Runs blocking library calls (database driver, password hashing) on a bounded pool of threads
// and lets a coroutine await them, optionally against a deadline after which the late result
// is dropped. Each kind of work has a pool and a queue of its own, so that one kind piling up
// (hashes in a burst of registrations) never delays another (lookups with a deadline).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace lib::async {

using Deadline = std::chrono::steady_clock::time_point;

// Runs fn() on the pool. Returns its result, or nothing when the deadline passed first;
// an exception thrown by fn is rethrown in the awaiting coroutine. A dropped call still runs to
// its end, so the awaiting coroutine's execution context must outlive it.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::optional<R>> run_blocking(boost::asio::thread_pool& pool, F fn,
                                                      std::optional<Deadline> deadline = {}) {
  struct Outcome {
    std::optional<R> value;
    std::exception_ptr failure;
  };
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                     std::shared_ptr<Outcome>)>;
  auto executor = co_await boost::asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, 1);
  boost::asio::post(pool, [channel, fn = std::move(fn)]() mutable {
    auto outcome = std::make_shared<Outcome>();
    try {
      outcome->value.emplace(fn());
    } catch (...) {
      outcome->failure = std::current_exception();
    }
    channel->try_send(boost::system::error_code{}, std::move(outcome));
  });

  std::shared_ptr<Outcome> outcome;
  if (deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(executor, *deadline);
    auto first = co_await (channel->async_receive(boost::asio::use_awaitable) ||
                           timer.async_wait(boost::asio::use_awaitable));
    if (first.index() != 0) co_return std::nullopt;
    outcome = std::get<0>(std::move(first));
  } else {
    outcome = co_await channel->async_receive(boost::asio::use_awaitable);
  }
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  co_return std::move(outcome->value);
}

}  // namespace lib::async
