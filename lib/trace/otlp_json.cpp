/*
 * Writes one export request as compact JSON by appending to a single string, with no document tree
 * in between. encode_json opens the nested resource and scope objects, put_span fills the array
 * inside them, and the smaller helpers append one member or value at a time. The helpers put no
 * comma before or after what they write, so whoever calls them places the separators between
 * members.
 */
#include "lib/trace/otlp_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "lib/json/json.hpp"

namespace lib::trace {

namespace {

void put_key(std::string& out, std::string_view key) {
  lib::json::append_string(out, key);
  out.push_back(':');
}

void put_text(std::string& out, std::string_view key, std::string_view text) {
  put_key(out, key);
  lib::json::append_string(out, text);
}

// Written as a string because many JSON readers hold numbers as doubles, which are exact for every
// integer only up to 2^53; present-day nanosecond times are far above that.
void put_quoted_number(std::string& out, std::string_view key, std::uint64_t value) {
  put_key(out, key);
  out.push_back('"');
  out += std::to_string(value);
  out.push_back('"');
}

// JSON has no literal for NaN or the infinities, so they go out as the quoted words that
// protobuf's JSON mapping defines for them.
void put_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "\"NaN\"";
  } else if (std::isinf(value)) {
    out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    // Without a precision, to_chars gives the shortest digits that read back to the same double,
    // at most 24 characters, so 32 are enough.
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    out.append(text, ec == std::errc() ? end : text);
  }
}

void put_value(std::string& out, const AttributeValue& value) {
  out.push_back('{');
  if (const auto* text = std::get_if<std::string>(&value)) {
    put_text(out, "stringValue", *text);
  } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    put_key(out, "intValue");
    out.push_back('"');
    out += std::to_string(*integer);
    out.push_back('"');
  } else if (const auto* real = std::get_if<double>(&value)) {
    put_key(out, "doubleValue");
    put_double(out, *real);
  } else {
    put_key(out, "boolValue");
    out += std::get<bool>(value) ? "true" : "false";
  }
  out.push_back('}');
}

void put_attributes(std::string& out, const std::vector<Attribute>& list) {
  put_key(out, "attributes");
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('{');
    put_text(out, "key", list[i].key);
    out.push_back(',');
    put_key(out, "value");
    put_value(out, list[i].value);
    out.push_back('}');
  }
  out.push_back(']');
}

void put_span(std::string& out, const SpanData& s) {
  out.push_back('{');
  put_text(out, "traceId", to_hex(s.trace_id));
  out.push_back(',');
  put_text(out, "spanId", to_hex(s.span_id));
  // Optional members bring their own leading comma, so leaving one out leaves no stray separator;
  // the name below follows either way.
  if (!s.tracestate.empty()) {
    out.push_back(',');
    put_text(out, "traceState", s.tracestate);
  }
  if (s.parent_span_id.valid()) {
    out.push_back(',');
    put_text(out, "parentSpanId", to_hex(s.parent_span_id));
  }
  out.push_back(',');
  put_text(out, "name", s.name);
  out += ",\"kind\":";
  out += std::to_string(static_cast<int>(s.kind));
  out.push_back(',');
  put_quoted_number(out, "startTimeUnixNano", s.start_unix_nano);
  out.push_back(',');
  put_quoted_number(out, "endTimeUnixNano", s.end_unix_nano);
  out.push_back(',');
  put_attributes(out, s.attributes);
  out += ",\"events\":[";
  for (std::size_t i = 0; i < s.events.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('{');
    put_quoted_number(out, "timeUnixNano", s.events[i].time_unix_nano);
    out.push_back(',');
    put_text(out, "name", s.events[i].name);
    out.push_back(',');
    put_attributes(out, s.events[i].attributes);
    out.push_back('}');
  }
  out += "],\"status\":{";
  // The comma goes after the message because the code always follows, even when it is 0 for an
  // unset status.
  if (!s.status_message.empty()) {
    put_text(out, "message", s.status_message);
    out.push_back(',');
  }
  out += "\"code\":";
  out += std::to_string(static_cast<int>(s.status));
  out += "}}";
}

}  // namespace

std::string encode_json(const Resource& resource, std::span<const SpanData> spans) {
  std::string out = "{\"resourceSpans\":[{\"resource\":{";
  put_attributes(out, resource.attributes);
  out += "},\"scopeSpans\":[{\"scope\":{";
  put_text(out, "name", resource.scope_name);
  out.push_back(',');
  put_text(out, "version", resource.scope_version);
  out += "},\"spans\":[";
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) out.push_back(',');
    put_span(out, spans[i]);
  }
  out += "]}]}]}";
  return out;
}

}  // namespace lib::trace
