// UTF-8 decoding with the service's one rule for bad input: every byte that does not begin a
// valid sequence stands for one U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lib::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes consumed, 1 for an invalid byte
  bool valid;          // false when the byte at the position began no valid sequence
};

// Decodes the character that starts at text[pos]; pos must be inside text. Overlong forms,
// surrogates and values above U+10FFFF are invalid.
Decoded decode(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a code point (U+FFFD for surrogates and values out of range).
void append(std::string& out, char32_t code_point);

// The text with every invalid byte replaced by U+FFFD.
std::string sanitize(std::string_view text);

// Number of characters, an invalid byte counting as one.
std::size_t length(std::string_view text);

}  // namespace lib::utf8
