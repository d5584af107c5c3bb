/*
 * Encodes the export request by appending tagged fields to strings. Because a nested message is
 * preceded by its length, each one is first built whole in a string of its own and then copied
 * into its parent by put_bytes, from attribute values up to the request. put_text and put_uint
 * leave out empty and zero values, while put_bytes and put_fixed64 write whatever they are given.
 */
#include "lib/trace/otlp_protobuf.hpp"

#include <bit>
#include <cstdint>
#include <string_view>

namespace lib::trace {

namespace {

enum class Wire : std::uint8_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

// Seven bits a byte, lowest group first, with the top bit set while more follow: 300 becomes 0xac
// 0x02. Zero still takes one byte.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// The wire type fills the low three bits: field 15 with kLength gives 15 * 8 + 2 = 122, which fits
// one byte, while fields from 16 up need more.
void put_tag(std::string& out, std::uint32_t field, Wire wire) {
  put_varint(out, (static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint8_t>(wire));
}

void put_bytes(std::string& out, std::uint32_t field, std::string_view bytes) {
  put_tag(out, field, Wire::kLength);
  put_varint(out, bytes.size());
  out.append(bytes);
}

// A string or bytes field of proto3: left out when empty.
void put_text(std::string& out, std::uint32_t field, std::string_view text) {
  if (!text.empty()) put_bytes(out, field, text);
}

// Lowest byte first, whatever the byte order of the machine, since the shifts work on the value.
void put_fixed64(std::string& out, std::uint32_t field, std::uint64_t value) {
  put_tag(out, field, Wire::kFixed64);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

void put_uint(std::string& out, std::uint32_t field, std::uint64_t value) {
  if (value == 0) return;
  put_tag(out, field, Wire::kVarint);
  put_varint(out, value);
}

// AnyValue: string_value 1, bool_value 2, int_value 3, double_value 4.
std::string any_value(const AttributeValue& value) {
  std::string out;
  if (const auto* text = std::get_if<std::string>(&value)) {
    // put_bytes rather than put_text: an empty string must still be written, or the reader would
    // see a value with no type set.
    put_bytes(out, 1, *text);
  } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    put_tag(out, 3, Wire::kVarint);
    // A negative integer is sent as its 64-bit two's complement, so -1 takes ten bytes.
    put_varint(out, static_cast<std::uint64_t>(*integer));
  } else if (const auto* real = std::get_if<double>(&value)) {
    put_fixed64(out, 4, std::bit_cast<std::uint64_t>(*real));
  } else {
    // put_uint would drop false, and with it the fact that the value is a bool.
    put_tag(out, 2, Wire::kVarint);
    put_varint(out, std::get<bool>(value) ? 1 : 0);
  }
  return out;
}

// KeyValue: key 1, value 2.
void put_attributes(std::string& out, std::uint32_t field, const std::vector<Attribute>& list) {
  for (const Attribute& attribute : list) {
    std::string pair;
    put_text(pair, 1, attribute.key);
    put_bytes(pair, 2, any_value(attribute.value));
    put_bytes(out, field, pair);
  }
}

// Event: time_unix_nano 1, name 2, attributes 3.
std::string event(const Event& e) {
  std::string out;
  put_fixed64(out, 1, e.time_unix_nano);
  put_text(out, 2, e.name);
  put_attributes(out, 3, e.attributes);
  return out;
}

// Span: trace_id 1, span_id 2, trace_state 3, parent_span_id 4, name 5, kind 6,
// start_time_unix_nano 7, end_time_unix_nano 8, attributes 9, events 11, status 15 (message 2,
// code 3).
std::string span(const SpanData& s) {
  std::string out;
  put_bytes(out, 1, s.trace_id.view());
  put_bytes(out, 2, s.span_id.view());
  put_text(out, 3, s.tracestate);
  if (s.parent_span_id.valid()) put_bytes(out, 4, s.parent_span_id.view());
  put_text(out, 5, s.name);
  put_uint(out, 6, static_cast<std::uint64_t>(s.kind));
  put_fixed64(out, 7, s.start_unix_nano);
  put_fixed64(out, 8, s.end_unix_nano);
  put_attributes(out, 9, s.attributes);
  for (const Event& e : s.events) put_bytes(out, 11, event(e));
  std::string status;
  put_text(status, 2, s.status_message);
  put_uint(status, 3, static_cast<std::uint64_t>(s.status));
  // Written even when nothing is set, as an empty message of length 0.
  put_bytes(out, 15, status);
  return out;
}

}  // namespace

// ExportTraceServiceRequest: resource_spans 1. ResourceSpans: resource 1 (attributes 1),
// scope_spans 2. ScopeSpans: scope 1 (name 1, version 2), spans 2.
std::string encode_protobuf(const Resource& resource, std::span<const SpanData> spans) {
  std::string resource_message;
  put_attributes(resource_message, 1, resource.attributes);
  std::string scope;
  put_text(scope, 1, resource.scope_name);
  put_text(scope, 2, resource.scope_version);
  std::string scope_spans;
  put_bytes(scope_spans, 1, scope);
  for (const SpanData& s : spans) put_bytes(scope_spans, 2, span(s));
  std::string resource_spans;
  put_bytes(resource_spans, 1, resource_message);
  put_bytes(resource_spans, 2, scope_spans);
  std::string request;
  put_bytes(request, 1, resource_spans);
  return request;
}

}  // namespace lib::trace
