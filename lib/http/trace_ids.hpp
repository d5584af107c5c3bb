// The trace context a request brings and the IDs its records name: the caller's
// "traceparent" and "tracestate", and the request's own span once the tracing layer made one.
#pragma once

#include <optional>
#include <string>

#include "lib/http/answer.hpp"
#include "lib/trace/context.hpp"

namespace lib::http {

// The caller's context when the request has exactly one valid "traceparent", with its
// "tracestate" (the fields joined as one list) when that is valid too.
std::optional<trace::SpanContext> incoming_context(const Request& request);

struct TraceIds {
  std::string trace_id;  // empty: none
  std::string span_id;   // empty: none
};

// The request's server span while tracing is on; otherwise the trace ID of the caller's
// valid "traceparent" alone.
TraceIds trace_ids_of(const Request& request);

}  // namespace lib::http
