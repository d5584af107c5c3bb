// The context that links a span to its parent across processes: the W3C Trace Context headers
// "traceparent" and "tracestate", read from requests as their recommendation says.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/trace/ids.hpp"

namespace lib::trace {

struct SpanContext {
  TraceId trace_id;
  SpanId span_id;
  bool sampled = false;
  bool remote = false;     // read from a caller's headers rather than started here
  std::string tracestate;  // as passed on, empty when there is none

  bool valid() const { return trace_id.valid() && span_id.valid(); }
};

// The context a "traceparent" value names (remote, without a tracestate), or none when the value
// is malformed: a version other than two lower-case hex digits or "ff", a length that version
// does not allow, IDs that are not lower-case hex or are all zero, flags that are not two hex
// digits.
std::optional<SpanContext> parse_traceparent(std::string_view value);

// "00-<trace id>-<span id>-<flags>".
std::string format_traceparent(const SpanContext& context);

// The "tracestate" list as it is passed on (members joined by ",", the white space around them
// dropped), or none when the list breaks a rule: more than 32 members, a key or a value that is
// not allowed, a key that appears twice. A list that is not valid is dropped whole.
std::optional<std::string> parse_tracestate(std::string_view value);

}  // namespace lib::trace
