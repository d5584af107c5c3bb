/*
 * Holds one borrowed pointer per thread, so a context must outlive its scope, and nested scopes
 * must end in reverse order.
 */
#include "lib/trace/ambient.hpp"

namespace lib::trace {

namespace {
thread_local const SpanContext* current_context = nullptr;
}

const SpanContext* current() { return current_context; }

ContextScope::ContextScope(const SpanContext* context) : saved_(current_context) {
  current_context = context;
}

ContextScope::~ContextScope() { current_context = saved_; }

}  // namespace lib::trace
