/*
 * Fills string fields of a record directly from a JSON object, without building a tree.
 * decode_strings pulls tokens from a Cursor, maps each member key of the outermost object to a
 * field index through select_field, and stages string values that reach the caller's fields on
 * Token::end alone. select_field compares bytes first and falls back to fold_equal.
 */
#include <utf8proc.h>

#include <string>
#include <vector>

#include "lib/core/utf8.hpp"
#include "lib/json/cursor.hpp"
#include "lib/json/json.hpp"

namespace lib::json {

namespace {

using detail::Cursor;
using detail::Token;

char ascii_lower(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// Both mappings are tried because one alone misses pairs: U+017F and 's' differ in lower case but
// share the upper case 'S'.
bool same_folded(char32_t a, char32_t b) {
  if (a == b) return true;
  const auto x = static_cast<utf8proc_int32_t>(a);
  const auto y = static_cast<utf8proc_int32_t>(b);
  return utf8proc_tolower(x) == utf8proc_tolower(y) || utf8proc_toupper(x) == utf8proc_toupper(y);
}

// Equality under simple case folding, character by character; the two texts may differ in
// length (the Kelvin sign takes three bytes, the 'k' it folds to one).
bool fold_equal(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[j]);
    if (x < 0x80 && y < 0x80) {
      if (ascii_lower(x) != ascii_lower(y)) return false;
      ++i;
      ++j;
      continue;
    }
    const utf8::Decoded p = utf8::decode(a, i);
    const utf8::Decoded q = utf8::decode(b, j);
    if (!same_folded(p.code_point, q.code_point)) return false;
    i += p.length;
    j += q.length;
  }
  // Both texts must be used up, so "name" does not match "names".
  return i == a.size() && j == b.size();
}

}  // namespace

// Two passes keep an exact match ahead of an earlier folded one: with field keys "ID" and "id",
// the key "id" gives 1, not 0.
std::size_t select_field(std::string_view key, std::span<const std::string_view> field_keys) {
  for (std::size_t i = 0; i < field_keys.size(); ++i) {
    if (field_keys[i] == key) return i;
  }
  for (std::size_t i = 0; i < field_keys.size(); ++i) {
    if (fold_equal(key, field_keys[i])) return i;
  }
  return npos;
}

void decode_strings(std::string_view body, std::span<const std::string_view> field_keys,
                    std::span<std::string* const> fields) {
  Cursor cursor(body);
  if (cursor.next() != Token::begin_object) return;
  // Values are staged and stored only once the whole first value has proved well-formed.
  std::vector<std::string> staged(fields.size());
  // Tells an empty string that was given from a field never given, which must keep its old value.
  std::vector<bool> given(fields.size());
  std::size_t selected = npos;
  for (;;) {
    switch (cursor.next()) {
      case Token::error:
        return;
      case Token::end:
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (given[i]) fields[i]->swap(staged[i]);
        }
        return;
      case Token::key:
        if (cursor.depth() == 1) selected = select_field(cursor.text(), field_keys);
        break;
      case Token::string:
        // Strings inside a nested value have depth 2 or more and are passed over, though selected
        // still holds the outer member's index.
        if (cursor.depth() == 1 && selected != npos) {
          staged[selected].assign(cursor.text());
          given[selected] = true;
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace lib::json
