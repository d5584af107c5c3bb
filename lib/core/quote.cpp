/*
 * Builds the quoted copy in one forward pass. Each step decodes one character, writes it
 * unchanged, as a short escape or as a hex escape, and moves on by the decoded length. That length
 * is at least 1 even for a bad byte, so the loop ends on any input.
 */
#include "lib/core/quote.hpp"

#include <utf8proc.h>

#include <cstdio>

#include "lib/core/utf8.hpp"

namespace lib {

namespace {

// The ASCII space shares category ZS with spaces such as U+00A0, so it is let through before the
// switch would refuse it.
bool printable(char32_t cp) {
  if (cp == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

void append_hex(std::string& out, const char* format, unsigned value) {
  // Room for the longest escape: "\U" with eight digits is ten characters, plus the terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decode(text, pos);
    if (!d.valid) {
      // Prints the byte itself, not the decoder's U+FFFD. Without the cast a signed char 0xFF
      // would widen and print as \xffffffff.
      append_hex(out, "\\x%02x", static_cast<unsigned char>(text[pos]));
    } else {
      const char32_t cp = d.code_point;
      switch (cp) {
        case U'"':
          out += "\\\"";
          break;
        case U'\\':
          out += "\\\\";
          break;
        case U'\a':
          out += "\\a";
          break;
        case U'\b':
          out += "\\b";
          break;
        case U'\f':
          out += "\\f";
          break;
        case U'\n':
          out += "\\n";
          break;
        case U'\r':
          out += "\\r";
          break;
        case U'\t':
          out += "\\t";
          break;
        case U'\v':
          out += "\\v";
          break;
        default:
          if (printable(cp)) {
            out.append(text.substr(pos, d.length));
          } else if (cp < 0x80) {
            append_hex(out, "\\x%02x", static_cast<unsigned>(cp));
          } else if (cp < 0x10000) {
            append_hex(out, "\\u%04x", static_cast<unsigned>(cp));
          } else {
            append_hex(out, "\\U%08x", static_cast<unsigned>(cp));
          }
      }
    }
    pos += d.length;
  }
  out += '"';
  return out;
}

}  // namespace lib
