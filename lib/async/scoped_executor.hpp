// An executor that runs everything given to it inside a scope over a shared value, on top of
// the executor it wraps: a coroutine spawned on it finds the value made current (by the scope,
// typically in a thread_local) each time it resumes, so that code deep below reads what the
// request it serves set, without every call in between passing it on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <memory>
#include <utility>

namespace lib::async {

// Scope is constructed from a `const Value*` around each function run, and makes the value
// current for its own lifetime. Copies share the value, which lives as long as the last of them.
template <class Scope, class Value>
class ScopedExecutor {
 public:
  ScopedExecutor(boost::asio::any_io_executor inner, std::shared_ptr<const Value> value)
      : inner_(std::move(inner)), value_(std::move(value)) {}

  template <class Property>
  auto query(const Property& property) const
      -> decltype(boost::asio::query(std::declval<const boost::asio::any_io_executor&>(),
                                     property)) {
    return boost::asio::query(inner_, property);
  }

  // Only the properties that the wrapped executor takes, so that Asio's traits see the same.
  template <class Property, class = decltype(boost::asio::require(
                                std::declval<const boost::asio::any_io_executor&>(),
                                std::declval<const Property&>()))>
  ScopedExecutor require(const Property& property) const {
    return ScopedExecutor(boost::asio::require(inner_, property), value_);
  }

  template <class Property, class = decltype(boost::asio::prefer(
                                std::declval<const boost::asio::any_io_executor&>(),
                                std::declval<const Property&>()))>
  ScopedExecutor prefer(const Property& property) const {
    return ScopedExecutor(boost::asio::prefer(inner_, property), value_);
  }

  template <class Function>
  void execute(Function&& function) const {
    inner_.execute([value = value_, function = std::forward<Function>(function)]() mutable {
      const Scope scope(value.get());
      std::move(function)();
    });
  }

  friend bool operator==(const ScopedExecutor& a, const ScopedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.value_ == b.value_;
  }
  friend bool operator!=(const ScopedExecutor& a, const ScopedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  boost::asio::any_io_executor inner_;
  std::shared_ptr<const Value> value_;
};

}  // namespace lib::async
