/*
 * Appends a quoted JSON string to a buffer, copying unchanged stretches in one piece.
 * append_string scans with pos and, on reaching something that must be changed, flushes the
 * stretch since copied, writes the escape and restarts copied after it. kSafe settles the ASCII
 * bytes, utf8::decode the rest.
 */
#include <array>

#include "lib/core/utf8.hpp"
#include "lib/json/json.hpp"

namespace lib::json {

namespace {

// ASCII bytes written as they are: printable characters other than the quote, the backslash
// and the HTML-sensitive '<', '>' and '&'.
constexpr std::array<bool, 256> kSafe = [] {
  // Bytes from 0x80 up stay false and so reach the decoder.
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) {
    table[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return table;
}();

constexpr char kHex[] = "0123456789abcdef";

void append_ascii_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  // Room for the text and its two quotes; escapes may still make the string grow further.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t copied = 0;  // text[copied, pos) is still to be copied unchanged
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (kSafe[c]) {
      ++pos;
      continue;
    }
    if (c < 0x80) {
      out.append(text.substr(copied, pos - copied));
      append_ascii_escape(out, c);
      copied = ++pos;
      continue;
    }
    const utf8::Decoded decoded = utf8::decode(text, pos);
    const bool line_separator = decoded.code_point == 0x2028 || decoded.code_point == 0x2029;
    // Valid multi-byte text joins the pending stretch: pos moves on while copied stays.
    if (decoded.valid && !line_separator) {
      pos += decoded.length;
      continue;
    }
    out.append(text.substr(copied, pos - copied));
    out += !decoded.valid ? "\\ufffd" : decoded.code_point == 0x2028 ? "\\u2028" : "\\u2029";
    pos += decoded.length;
    copied = pos;
  }
  // The last stretch has no escape after it to trigger its copy; it is empty when the text ended
  // in an escape.
  out.append(text.substr(copied));
  out.push_back('"');
}

}  // namespace lib::json
