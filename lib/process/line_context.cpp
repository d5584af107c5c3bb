/*
 * Scopes form a per-thread stack: each keeps the pointer it replaced and puts it back, so they
 * must end innermost first, on their own thread.
 */
#include "lib/process/line_context.hpp"

namespace lib::process {

namespace {
thread_local const LineContext* current_context = nullptr;
}

const LineContext* current_line_context() { return current_context; }

LineContextScope::LineContextScope(const LineContext* context) : saved_(current_context) {
  // Only the pointer is kept, so the context must outlive the scope.
  current_context = context;
}

LineContextScope::~LineContextScope() { current_context = saved_; }

}  // namespace lib::process
