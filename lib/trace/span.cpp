/*
 * Carries a span from its start to the backend. start fills the context whenever tracing is
 * enabled but allocates the data only for a sampled span, and that pointer is the switch for the
 * rest: the setters and end do nothing while it is null. end gives the data away, so a span
 * reaches the backend at most once.
 */
#include "lib/trace/span.hpp"

#include <utility>

#include "lib/trace/ambient.hpp"
#include "lib/trace/backend.hpp"

namespace lib::trace {

std::uint64_t unix_nano(std::chrono::system_clock::time_point at) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    // The span held until now is ended first; otherwise its data would be freed without reaching
    // the backend.
    end();
    context_ = std::move(other.context_);
    data_ = std::move(other.data_);
  }
  return *this;
}

Span Span::start(std::string_view name, SpanKind kind, const SpanContext* parent,
                 std::chrono::system_clock::time_point at) {
  Span span;
  if (!enabled()) return span;
  const bool child = parent != nullptr && parent->valid();
  span.context_.trace_id = child ? parent->trace_id : new_trace_id();
  span.context_.span_id = new_span_id();
  span.context_.sampled = sampler().sampled(child ? parent : nullptr, span.context_.trace_id);
  if (child) span.context_.tracestate = parent->tracestate;
  if (!span.context_.sampled) return span;
  span.data_ = std::make_unique<SpanData>();
  SpanData& data = *span.data_;
  data.trace_id = span.context_.trace_id;
  data.span_id = span.context_.span_id;
  if (child) data.parent_span_id = parent->span_id;
  data.tracestate = span.context_.tracestate;
  data.name = std::string(name);
  data.kind = kind;
  data.start_unix_nano = unix_nano(at);
  return span;
}

Span Span::child(std::string_view name, SpanKind kind, std::chrono::system_clock::time_point at) {
  const SpanContext* parent = current();
  if (parent == nullptr || !parent->sampled) return Span();
  // start asks the sampler again, so a sampled parent alone does not ensure that this span is
  // recorded.
  return start(name, kind, parent, at);
}

void Span::set_name(std::string name) {
  if (data_) data_->name = std::move(name);
}

void Span::set(std::string_view key, AttributeValue value) {
  // Appends without looking for the key, so setting one twice keeps both entries.
  if (data_) data_->attributes.push_back(Attribute{std::string(key), std::move(value)});
}

void Span::add_event(std::string_view name, std::vector<Attribute> attributes) {
  if (!data_) return;
  data_->events.push_back(
      Event{unix_nano(std::chrono::system_clock::now()), std::string(name), std::move(attributes)});
}

void Span::set_error(std::string_view message) {
  if (!data_) return;
  data_->status = StatusCode::kError;
  data_->status_message = std::string(message);
}

void Span::end(std::chrono::system_clock::time_point at) {
  if (!data_) return;
  data_->end_unix_nano = unix_nano(at);
  // Emptying data_ before the call makes a later end, including the destructor's, return at once.
  std::unique_ptr<SpanData> data = std::move(data_);
  backend().take(std::move(*data));
}

}  // namespace lib::trace
