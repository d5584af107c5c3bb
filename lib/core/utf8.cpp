/*
 * Decodes and encodes single characters, and builds whole-text passes on that. The passes advance
 * by the length that decoding reports, which is 1 on failure, so they cannot stall. After a
 * failure the next byte is tried as a fresh start, so a truncated E2 82 counts as two bad bytes.
 */
#include "lib/core/utf8.hpp"

namespace lib::utf8 {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

Decoded decode(std::string_view text, std::size_t pos) {
  const auto first = static_cast<unsigned char>(text[pos]);
  if (first < 0x80) return {first, 1, true};
  const Decoded invalid{kReplacement, 1, false};
  std::size_t need;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only begin overlong forms and F5 upwards only values above U+10FFFF, so no
  // branch takes them.
  if (first >= 0xC2 && first <= 0xDF) {
    need = 1, cp = first & 0x1F, min = 0x80;
  } else if (first >= 0xE0 && first <= 0xEF) {
    need = 2, cp = first & 0x0F, min = 0x800;
  } else if (first >= 0xF0 && first <= 0xF4) {
    need = 3, cp = first & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  // The remaining size includes the first byte, so it must exceed need: a three-byte form with two
  // bytes left gives 2 <= 2 and is refused.
  if (text.size() - pos <= need) return invalid;
  for (std::size_t i = 1; i <= need; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if (!is_continuation(byte)) return invalid;
    // Each continuation byte adds six low bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (byte & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 yields 0, below min, and F4 90 80 80
  // yields 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
  return {cp, need + 1, true};
}

void append(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string sanitize(std::string_view text) {
  std::string out;
  // Only a first estimate, since a bad byte grows into the three bytes of U+FFFD.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode(text, pos);
    if (d.valid) {
      out.append(text.substr(pos, d.length));
    } else {
      append(out, kReplacement);
    }
    pos += d.length;
  }
  return out;
}

std::size_t length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += decode(text, pos).length) ++count;
  return count;
}

}  // namespace lib::utf8
