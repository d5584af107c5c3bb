// Runs one coroutine to its end from a plain test body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "lib/async/io.hpp"

namespace test_support {

// Runs the operation on the process's io_context, which outlives every blocking job that may
// still hold a reference to it after its result was delivered or dropped.
template <class T>
T Await(boost::asio::awaitable<T> operation) {
  boost::asio::io_context& context = lib::async::main_context();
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
  boost::asio::io_context& context = lib::async::main_context();
  context.restart();
  boost::asio::co_spawn(context, std::move(operation), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  context.run();
}

}  // namespace test_support
