// Runs blocking library calls (database driver, password hashing) on a bounded pool of threads
// and lets a coroutine await them, optionally against a deadline after which the late result
// is dropped. Each kind of work has a pool and a queue of its own, so that one kind piling up
// (hashes in a burst of registrations) never delays another (lookups with a deadline).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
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

#include "lib/async/resumption.hpp"

namespace lib::async {

using Deadline = std::chrono::steady_clock::time_point;

namespace detail {

// One awaited call: its result and its deadline, both settled on the awaiting coroutine's
// context, so that whichever comes first resumes the coroutine and the other finds it done.
template <class R>
struct BlockingCall {
  explicit BlockingCall(const boost::asio::any_io_executor& executor)
      : executor(executor), timer(executor) {}

  // Resumes the coroutine with the outcome, unless the other side came first.
  void finish(std::optional<R> outcome, std::exception_ptr thrown) {
    if (!resume) return;
    value = std::move(outcome);
    failure = std::move(thrown);
    timer.cancel();
    std::unique_ptr<Resumption> waiting = std::move(resume);
    (*waiting)();
  }

  boost::asio::any_io_executor executor;
  boost::asio::steady_timer timer;
  std::unique_ptr<Resumption> resume;
  std::optional<R> value;
  std::exception_ptr failure;
};

}  // namespace detail

// Runs fn() on the pool. Returns its result, or nothing when the deadline passed first;
// an exception thrown by fn is rethrown in the awaiting coroutine. A dropped call still runs to
// its end, so the awaiting coroutine's execution context must outlive it, and that context is
// run by one thread (the event loops are): the result and the deadline meet there unlocked.
//
// The hand-off is one post each way and, with a deadline, one timer: no channel and no group
// of parallel operations, whose cancelled timer ends in a thrown exception.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::optional<R>> run_blocking(boost::asio::thread_pool& pool, F fn,
                                                      std::optional<Deadline> deadline = {}) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  auto call = std::make_shared<detail::BlockingCall<R>>(executor);
  // Named rather than a temporary inside the co_await (CONTRIBUTING.md, "Arguments of awaited
  // calls").
  auto start = [&pool, &fn, call, deadline](auto handler) {
    call->resume = std::make_unique<ResumptionOf<decltype(handler)>>(std::move(handler));
    boost::asio::post(pool, [call, fn = std::move(fn)]() mutable {
      std::optional<R> value;
      std::exception_ptr failure;
      try {
        value.emplace(fn());
      } catch (...) {
        failure = std::current_exception();
      }
      boost::asio::post(call->executor,
                        [call, value = std::move(value), failure = std::move(failure)]() mutable {
                          call->finish(std::move(value), std::move(failure));
                        });
    });
    if (!deadline) return;
    call->timer.expires_at(*deadline);
    call->timer.async_wait([call](boost::system::error_code ec) {
      if (!ec) call->finish(std::nullopt, nullptr);
    });
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      std::move(start), boost::asio::use_awaitable);
  if (call->failure) std::rethrow_exception(call->failure);
  co_return std::move(call->value);
}

}  // namespace lib::async
