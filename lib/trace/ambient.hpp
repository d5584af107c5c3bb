// The span context of the work running on this thread, carried across a coroutine's
// suspensions: a request's coroutines run on an executor that sets the context each time it
// resumes them, so spans started deep below the handler (a store command's) find their parent
// without every call in between passing it on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <memory>
#include <utility>

#include "lib/trace/context.hpp"

namespace lib::trace {

// The context of what this thread runs now; null outside a traced request.
const SpanContext* current();

// Makes a context current for its own lifetime, then restores the one before.
class ContextScope {
 public:
  explicit ContextScope(const SpanContext* context);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  const SpanContext* saved_;
};

// An executor that runs everything given to it under one context, over the executor it wraps.
// Copies share the context, which lives as long as the last of them.
class ContextExecutor {
 public:
  ContextExecutor(boost::asio::any_io_executor inner, std::shared_ptr<const SpanContext> context)
      : inner_(std::move(inner)), context_(std::move(context)) {}

  template <class Property>
  auto query(const Property& property) const
      -> decltype(boost::asio::query(std::declval<const boost::asio::any_io_executor&>(),
                                     property)) {
    return boost::asio::query(inner_, property);
  }

  template <class Property, class = decltype(boost::asio::require(
                                std::declval<const boost::asio::any_io_executor&>(),
                                std::declval<const Property&>()))>
  ContextExecutor require(const Property& property) const {
    return ContextExecutor(boost::asio::require(inner_, property), context_);
  }

  template <class Property, class = decltype(boost::asio::prefer(
                                std::declval<const boost::asio::any_io_executor&>(),
                                std::declval<const Property&>()))>
  ContextExecutor prefer(const Property& property) const {
    return ContextExecutor(boost::asio::prefer(inner_, property), context_);
  }

  template <class Function>
  void execute(Function&& function) const {
    inner_.execute([context = context_, function = std::forward<Function>(function)]() mutable {
      const ContextScope scope(context.get());
      std::move(function)();
    });
  }

  friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.context_ == b.context_;
  }
  friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  boost::asio::any_io_executor inner_;
  std::shared_ptr<const SpanContext> context_;
};

}  // namespace lib::trace
