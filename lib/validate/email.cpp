#include "lib/validate/email.hpp"

#include <cstddef>
#include <string>

#include "lib/core/utf8.hpp"

namespace lib::validate {

namespace {

// An invalid byte becomes U+FFFD, which lies outside every class below and so fails wherever it
// stands.
std::u32string decode_all(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decode(text, pos);
    out.push_back(d.code_point);
    pos += d.length;
  }
  return out;
}

bool is_wide(char32_t c) {
  return (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFEF);
}

bool is_letter(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_wide(c);
}

bool is_letter_digit(char32_t c) { return is_letter(c) || (c >= '0' && c <= '9'); }

bool is_atom_char(char32_t c) {
  if (is_letter_digit(c)) return true;
  static constexpr std::u32string_view kSpecials = U"!#$%&'*+-/=?^_{|}~`";
  return kSpecials.find(c) != std::u32string_view::npos;
}

bool is_blank(char32_t c) { return c == ' ' || c == '\t'; }

// The double quote, the backslash, "@", the carriage return and the blanks are all content.
bool is_quoted_content(char32_t c) { return (c >= 0x01 && c <= 0x7F && c != '\n') || is_wide(c); }

bool is_dot_atom(std::u32string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (s[i - 1] == '.') return false;
    } else if (!is_atom_char(s[i])) {
      return false;
    }
  }
  return true;
}

// Between the quotes: (fold? content)* fold?, with fold = blank* CR LF blank+. Blanks and CR are
// also content characters, so the grammar is ambiguous; running it as a set of states tries
// every reading at once.
bool is_quoted_string(std::u32string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  enum : unsigned {
    kItemEnd = 1,        // after a content character, or at the start
    kFoldBlanks = 2,     // inside a fold's leading blanks
    kFoldCR = 4,         // after a fold's carriage return
    kFoldLF = 8,         // after a fold's line feed, a blank still due
    kFoldComplete = 16,  // after a fold's trailing blank
  };
  unsigned states = kItemEnd;
  for (const char32_t c : s.substr(1, s.size() - 2)) {
    unsigned next = 0;
    if ((states & (kItemEnd | kFoldComplete)) && is_quoted_content(c)) next |= kItemEnd;
    if (states & (kItemEnd | kFoldBlanks)) {
      if (is_blank(c)) next |= kFoldBlanks;
      if (c == '\r') next |= kFoldCR;
    }
    if ((states & kFoldCR) && c == '\n') next |= kFoldLF;
    if ((states & (kFoldLF | kFoldComplete)) && is_blank(c)) next |= kFoldComplete;
    states = next;
    if (states == 0) return false;
  }
  return (states & (kItemEnd | kFoldComplete)) != 0;
}

bool is_domain(std::u32string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || !is_letter_digit(s.front()) || !is_letter(s.back())) return false;
  bool separated = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    if (c == '.') {
      if (i > 0 && i + 1 < s.size() && is_letter_digit(s[i - 1]) && is_letter(s[i + 1])) {
        separated = true;
      }
    } else if (c != '-' && c != '~' && !is_letter_digit(c)) {
      return false;
    }
  }
  return separated;
}

}  // namespace

bool is_email(std::string_view text) {
  if (text.size() > kMaxEmailBytes) return false;
  const std::u32string chars = decode_all(text);
  const std::size_t at = chars.rfind(U'@');
  if (at == std::u32string::npos) return false;
  const std::u32string_view all(chars);
  const std::u32string_view local = all.substr(0, at);
  if (!is_domain(all.substr(at + 1))) return false;
  return is_dot_atom(local) || is_quoted_string(local);
}

}  // namespace lib::validate
