// A finished span as the exporters see it: what OTLP carries of a span, nothing more.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "lib/trace/ids.hpp"

namespace lib::trace {

// OTLP's numbering.
enum class SpanKind : std::uint8_t { kInternal = 1, kServer = 2, kClient = 3 };
enum class StatusCode : std::uint8_t { kUnset = 0, kOk = 1, kError = 2 };

using AttributeValue = std::variant<std::string, std::int64_t, double, bool>;

struct Attribute {
  std::string key;
  AttributeValue value;
};

struct Event {
  std::uint64_t time_unix_nano = 0;
  std::string name;
  std::vector<Attribute> attributes;
};

struct SpanData {
  TraceId trace_id;
  SpanId span_id;
  SpanId parent_span_id;  // none for a root span
  std::string tracestate;
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  std::vector<Attribute> attributes;
  std::vector<Event> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_message;
};

// What produced the spans: the resource's attributes and the instrumentation scope.
struct Resource {
  std::vector<Attribute> attributes;
  std::string scope_name;
  std::string scope_version;
};

}  // namespace lib::trace
