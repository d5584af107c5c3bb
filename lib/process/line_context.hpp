// The request whose work this thread runs now, as the operator lines name it: the lines written
// while a request is handled carry its request ID (and trace ID) in the JSON format. Set around
// each resumption of the request's coroutines by a lib::async::ScopedExecutor.
#pragma once

#include <string>

namespace lib::process {

struct LineContext {
  std::string request_id;
  std::string trace_id;  // empty: none
};

// What this thread runs now; null outside a request.
const LineContext* current_line_context();

// Makes a context current for its own lifetime, then restores the one before.
class LineContextScope {
 public:
  explicit LineContextScope(const LineContext* context);
  ~LineContextScope();
  LineContextScope(const LineContextScope&) = delete;
  LineContextScope& operator=(const LineContextScope&) = delete;

 private:
  const LineContext* saved_;
};

}  // namespace lib::process
