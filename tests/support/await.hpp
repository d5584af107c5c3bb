// Runs one coroutine to its end from a plain test body: the one coroutine runner of the tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace test {

// The context of every Await that names none. It is never destroyed, so it outlives every
// blocking job that may still hold a reference to it after its result was delivered or dropped.
inline boost::asio::io_context& AwaitContext() {
  static auto* const context = new boost::asio::io_context;
  return *context;
}

// Runs the operation to its end on the context and gives its result; an exception that ends
// the operation is thrown here. A test names a context of its own when what the operation
// leaves behind (a client's connections, a sentinel's subscription) belongs to that context and
// is to end with it.
template <class T>
T Await(boost::asio::io_context& context, boost::asio::awaitable<T> operation) {
  const auto rethrow = [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  };
  context.restart();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(context, std::move(operation), rethrow);
    context.run();
  } else {
    std::optional<T> outcome;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> { outcome.emplace(co_await std::move(operation)); },
        rethrow);
    context.run();
    return std::move(*outcome);
  }
}

// Runs the operation to its end on AwaitContext().
template <class T>
T Await(boost::asio::awaitable<T> operation) {
  return Await(AwaitContext(), std::move(operation));
}

}  // namespace test
