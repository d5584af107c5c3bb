// The span context of the work running on this thread, carried across a coroutine's
// suspensions: a request's coroutines run on an executor that sets the context each time it
// resumes them, so spans started deep below the handler (a store command's) find their parent
// without every call in between passing it on.
#pragma once

#include "lib/async/scoped_executor.hpp"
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
using ContextExecutor = lib::async::ScopedExecutor<ContextScope, SpanContext>;

}  // namespace lib::trace
