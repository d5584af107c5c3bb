/*
 * Reads the caller's trace context from the request's headers and chooses the IDs to report for a
 * request, preferring the current span over the caller's context.
 */
#include "lib/http/trace_ids.hpp"

#include "lib/trace/ambient.hpp"

namespace lib::http {

std::optional<trace::SpanContext> incoming_context(const Request& request) {
  if (request.count("traceparent") != 1) return std::nullopt;
  std::optional<trace::SpanContext> context = trace::parse_traceparent(request["traceparent"]);
  if (!context) return std::nullopt;
  // Fields "a=1" and "b=2" join to "a=1,b=2". A list that does not parse is dropped alone; the
  // parent context stays usable.
  std::string joined;
  for (auto [field, end] = request.equal_range("tracestate"); field != end; ++field) {
    if (!joined.empty()) joined.push_back(',');
    joined.append(field->value());
  }
  if (std::optional<std::string> state = trace::parse_tracestate(joined)) {
    context->tracestate = std::move(*state);
  }
  return context;
}

TraceIds trace_ids_of(const Request& request) {
  if (const trace::SpanContext* current = trace::current(); current && current->valid()) {
    return TraceIds{trace::to_hex(current->trace_id), trace::to_hex(current->span_id)};
  }
  if (const std::optional<trace::SpanContext> incoming = incoming_context(request)) {
    // The span ID stays empty, since the caller's span is not this request's own.
    return TraceIds{trace::to_hex(incoming->trace_id), {}};
  }
  return {};
}

}  // namespace lib::http
