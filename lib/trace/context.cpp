/*
 * Reads and writes the two trace headers by strict checks that refuse a malformed value whole.
 * parse_traceparent() works on fixed offsets after a length check, while parse_tracestate() walks
 * a comma-separated list and keeps views into its input until it joins them into a new string. The
 * two do not call each other, so a caller that wants the tracestate in the context must put it
 * there.
 */
#include "lib/trace/context.hpp"

#include <set>
#include <vector>

#include "lib/core/hex.hpp"

namespace lib::trace {

namespace {

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool lower_hex(std::string_view text) {
  for (const char c : text) {
    if (!lower_hex(c)) return false;
  }
  return true;
}

// Two digits of version, 32 of trace ID, 16 of span ID and 2 of flags, with three dashes: 2 + 32 +
// 16 + 2 + 3 = 55.
constexpr std::size_t kVersion00Length = 55;
constexpr std::size_t kMostMembers = 32;
constexpr std::size_t kLongestValue = 256;

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' ||
         c == '/';
}

// A simple key: a lower-case letter, then up to 255 key characters. A multi-tenant key: a
// tenant of up to 241 key characters starting with a letter or digit, "@", then a system of up
// to 14 starting with a letter.
bool valid_key(std::string_view key) {
  // Splits at the first "@"; a second one lands in the system part, where key_char() refuses it.
  const std::size_t at = key.find('@');
  const auto part_ok = [](std::string_view part, std::size_t longest, bool digit_first) {
    if (part.empty() || part.size() > longest) return false;
    const char first = part.front();
    if (!((first >= 'a' && first <= 'z') || (digit_first && first >= '0' && first <= '9'))) {
      return false;
    }
    for (const char c : part) {
      if (!key_char(c)) return false;
    }
    return true;
  };
  if (at == std::string_view::npos) return part_ok(key, 256, false);
  return part_ok(key.substr(0, at), 241, true) && part_ok(key.substr(at + 1), 14, false);
}

bool valid_value(std::string_view value) {
  if (value.empty() || value.size() > kLongestValue || value.back() == ' ') return false;
  for (const char c : value) {
    // Bytes above 0x7e are refused whether char is signed or not: as signed values they are
    // negative and fail the first test. Spaces inside the value pass.
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<SpanContext> parse_traceparent(std::string_view value) {
  // Comes first because every offset used below relies on it.
  if (value.size() < kVersion00Length) return std::nullopt;
  const std::string_view version = value.substr(0, 2);
  if (!lower_hex(version) || version == "ff" || value[2] != '-' || value[35] != '-' ||
      value[52] != '-') {
    return std::nullopt;
  }
  // Version 00 must end at 55 characters. A later version may go on, but only after a dash: with
  // "01", "-extra" after the flags is accepted and "x" is not.
  if (version == "00" ? value.size() != kVersion00Length
                      : value.size() > kVersion00Length && value[kVersion00Length] != '-') {
    return std::nullopt;
  }
  const std::optional<TraceId> trace_id = trace_id_from_hex(value.substr(3, 32));
  const std::optional<SpanId> span_id = span_id_from_hex(value.substr(36, 16));
  const std::string_view flags = value.substr(53, 2);
  if (!trace_id || !span_id || !trace_id->valid() || !span_id->valid() || !lower_hex(flags)) {
    return std::nullopt;
  }
  SpanContext context;
  context.trace_id = *trace_id;
  context.span_id = *span_id;
  // Only the lowest flag bit counts: "03" is sampled, "02" is not.
  context.sampled = (hex_digit_value(flags[1]) & 1) != 0;
  context.remote = true;
  return context;
}

std::string format_traceparent(const SpanContext& context) {
  return "00-" + to_hex(context.trace_id) + "-" + to_hex(context.span_id) +
         (context.sampled ? "-01" : "-00");
}

std::optional<std::string> parse_tracestate(std::string_view value) {
  std::vector<std::string_view> members;
  std::set<std::string_view> keys;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view member = trimmed(value.substr(0, comma));
    // Empty members, as in "a=1,,b=2", are skipped and do not count towards the limit.
    if (!member.empty()) {
      const std::size_t equals = member.find('=');
      if (equals == std::string_view::npos) return std::nullopt;
      const std::string_view key = member.substr(0, equals);
      if (!valid_key(key) || !valid_value(member.substr(equals + 1))) return std::nullopt;
      // The set holds views into `value`, which stays valid throughout, as remove_prefix() moves
      // only the view.
      if (!keys.insert(key).second) return std::nullopt;
      members.push_back(member);
      if (members.size() > kMostMembers) return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  std::string joined;
  for (const std::string_view member : members) {
    if (!joined.empty()) joined.push_back(',');
    joined.append(member);
  }
  // A list with no members gives an empty string, not none.
  return joined;
}

}  // namespace lib::trace
