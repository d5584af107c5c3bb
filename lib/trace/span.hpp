// A span in the making: started under a parent, given attributes, and handed to the backend
// when it ends. A span that is not sampled records nothing but still has a context, so that the
// IDs of a request reach its log record and its callees; one made while tracing is off has
// neither.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/trace/context.hpp"
#include "lib/trace/span_data.hpp"

namespace lib::trace {

class Span {
 public:
  Span() = default;
  Span(Span&& other) noexcept = default;
  Span& operator=(Span&& other) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span() { end(); }

  // A span of the parent's trace (a new trace without a valid parent), recorded when tracing
  // is on and the sampler says so. The start is now unless given.
  static Span start(std::string_view name, SpanKind kind, const SpanContext* parent,
                    std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

  // A span under the context current on this thread (ambient.hpp), recorded only when that
  // context is a sampled one: work outside a traced request makes no spans of its own.
  static Span child(std::string_view name, SpanKind kind,
                    std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

  bool recording() const { return data_ != nullptr; }
  const SpanContext& context() const { return context_; }

  void set_name(std::string name);
  void set(std::string_view key, AttributeValue value);
  void add_event(std::string_view name, std::vector<Attribute> attributes);
  // Status ERROR with the message (empty: none).
  void set_error(std::string_view message);

  // Hands a recorded span to the backend; later calls do nothing.
  void end(std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

 private:
  SpanContext context_;
  std::unique_ptr<SpanData> data_;
};

// Nanoseconds since the Unix epoch.
std::uint64_t unix_nano(std::chrono::system_clock::time_point at);

}  // namespace lib::trace
