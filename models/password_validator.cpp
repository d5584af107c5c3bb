/*
 * Scans a password once, decoding it character by character, and sets one flag for a symbol and
 * one for a number, stopping as soon as both are set.
 */
#include "models/password_validator.hpp"

#include <utf8proc.h>

#include <cstddef>

#include "lib/core/utf8.hpp"

namespace models {

namespace {

constexpr std::string_view kSymbols = "!@#$%^&*()-_=+[]{}|;:'\"<>,.?/~`";
static_assert(kSymbols.size() == 31);

bool is_symbol(char32_t c) {
  // The range test must come first: the cast to char would fold larger code points onto ASCII, so
  // that U+0121 would pass as "!".
  return c < 0x80 && kSymbols.find(static_cast<char>(c)) != kSymbols.npos;
}

bool is_number(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool PasswordValidator(std::string_view field_text) {
  bool symbol = false;
  bool number = false;
  for (std::size_t pos = 0; pos < field_text.size();) {
    const lib::utf8::Decoded d = lib::utf8::decode(field_text, pos);
    const char32_t c = d.code_point;
    pos += d.length;
    if (is_symbol(c)) {
      symbol = true;
    } else if (is_number(c)) {
      number = true;
    }
    if (symbol && number) return true;
  }
  return false;
}

}  // namespace models
