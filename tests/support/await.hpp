// Runs one coroutine to its end from a plain test body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace test_support {

// The context of every Await in the test process. It is never destroyed, so it outlives every
// blocking job that may still hold a reference to it after its result was delivered or dropped.
inline boost::asio::io_context& AwaitContext() {
  static auto* const context = new boost::asio::io_context;
  return *context;
}

// Runs the operation to its end on the test process's context.
template <class T>
T Await(boost::asio::awaitable<T> operation) {
  boost::asio::io_context& context = AwaitContext();
  context.restart();
  std::optional<T> outcome;
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> { outcome.emplace(co_await std::move(operation)); },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  context.run();
  return std::move(*outcome);
}

inline void Await(boost::asio::awaitable<void> operation) {
  boost::asio::io_context& context = AwaitContext();
  context.restart();
  boost::asio::co_spawn(context, std::move(operation), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  context.run();
}

}  // namespace test_support
