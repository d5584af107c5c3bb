// The service's one JSON reader and writer. The reader builds a small tree of the first JSON
// value of a text; callers bind its members to their records with select_field. The writer
// emits compact, HTML-safe strings.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/core/result.hpp"

namespace lib::json {

struct Value;
struct Member;

struct Value {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  // number: the literal exactly as written ("-12", "1.5e3"); string: the decoded UTF-8 text,
  // escapes resolved, invalid UTF-8 and unpaired surrogates turned into U+FFFD.
  std::string text;
  std::vector<Value> items;     // array
  std::vector<Member> members;  // object, in the order written, repeats kept

  // Copying and destroying walk nested values with a loop, so that a tree nested kMaxDepth
  // deep needs no more stack than a flat one.
  Value() = default;
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;
  ~Value();
};

struct Member {
  std::string key;  // decoded like a string value
  Value value;
};

// Reads the first JSON value of text after leading white space; whatever follows it is never
// examined. Fails on an empty or blank text, a value cut off before its end, a syntax error
// inside the value (a byte-order mark before it counts as one) or nesting deeper than
// kMaxDepth. Never recurses, so no input can exhaust the stack. A top-level number ends at the
// first byte that cannot continue it.
Result<Value> parse_first(std::string_view text);

// Reads a text that must hold exactly one JSON value with nothing but white space around it.
Result<Value> parse_whole(std::string_view text);

inline constexpr std::size_t kMaxDepth = 10000;

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Which of the record's JSON keys a member key selects: an exact match first, failing that a
// match under Unicode simple case folding (code points equal, or equal after simple lower- or
// upper-case mapping). npos when none; the first of several folded matches wins.
std::size_t select_field(std::string_view key, std::span<const std::string_view> field_keys);

// One row of a record's field table: the JSON key that selects the field and the member it
// fills, of one of the types that the record's reader handles.
template <class Record, class... Types>
struct Field {
  std::string_view json_key;
  std::variant<Types Record::*...> member;
};

// The JSON keys of a record's field table, in table order, as select_field takes them. A row
// names its key `json_key`.
template <class Field, std::size_t N>
constexpr std::array<std::string_view, N> keys_of(const std::array<Field, N>& fields) {
  std::array<std::string_view, N> keys;
  for (std::size_t i = 0; i < N; ++i) keys[i] = fields[i].json_key;
  return keys;
}

// Fills string fields of a request record from a body by the request decoding rules: only the
// first value counts, a failure or a non-object leaves every field untouched, a member of the
// wrong kind or null is skipped, and the last member that selects a field wins.
// field_keys[i] is the JSON key of *fields[i]; both spans have the same length.
void decode_strings(std::string_view body, std::span<const std::string_view> field_keys,
                    std::span<std::string* const> fields);

// Appends text as a JSON string: quoted; '"' and '\\' escaped; \b \f \n \r \t; other control
// characters, '<', '>', '&', U+2028 and U+2029 as \u00XX / \u20XX with lower-case hex; each
// invalid UTF-8 byte as \ufffd; everything else unchanged.
void append_string(std::string& out, std::string_view text);

}  // namespace lib::json
