/*
 * Turns a request target into the path that routes are matched on, and back into URI form for a
 * redirect. A target is split into views first, its path is then decoded into a new string, and
 * the clean form is made from the decoded bytes, so an escaped "%2F" or "%2E" counts as a real
 * slash or dot. The functions share no state, and the views from the split last only as long as
 * the text they were cut from.
 */
#include "lib/http/path.hpp"

#include <cstddef>

#include "lib/core/hex.hpp"

namespace lib::http {

namespace {

bool kept_in_path(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':  // sub-delims
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

}  // namespace

Target split_target(std::string_view target) {
  Target parts;
  // The query goes first, so that a "://" or "/" inside it cannot be taken for part of an origin.
  const std::size_t query = target.find('?');
  if (query != std::string_view::npos) {
    parts.query = target.substr(query + 1);
    target = target.substr(0, query);
  }
  const std::size_t scheme_end = target.find("://");
  if (!target.starts_with('/') && scheme_end != std::string_view::npos) {
    const std::size_t path_start = target.find('/', scheme_end + 3);
    parts.origin = target.substr(0, path_start);
    target = path_start == std::string_view::npos ? std::string_view{} : target.substr(path_start);
  }
  parts.path = target;
  return parts;
}

std::optional<std::string> percent_decode(std::string_view raw_path) {
  std::string decoded;
  decoded.reserve(raw_path.size());
  for (std::size_t i = 0; i < raw_path.size(); ++i) {
    if (raw_path[i] != '%') {
      decoded.push_back(raw_path[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0, while "%41" passes
    // and gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= raw_path.size()) return std::nullopt;
    const int high = hex_digit_value(raw_path[i + 1]);
    const int low = hex_digit_value(raw_path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return decoded;
}

std::string clean_path(std::string_view path) {
  // Elements are written straight into `out`; ".." truncates it back to the previous "/".
  std::string out = "/";
  // Room for the leading slash and the one written after the last element.
  out.reserve(path.size() + 2);
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(i, end - i);
    i = end;
    if (element == ".") continue;
    if (element == "..") {
      // `out` ends with "/" here, so the search starts before that slash: "/a/b/" has size 5,
      // rfind from 3 finds index 2, and 3 characters remain, "/a/".
      if (out.size() > 1) out.resize(out.rfind('/', out.size() - 2) + 1);
      continue;
    }
    out.append(element);
    out.push_back('/');
  }
  // Only a literal final slash counts: "/a/." and "/a/b/.." both end as "/a".
  const bool trailing_slash = !path.empty() && path.back() == '/';
  if (out.size() > 1 && !trailing_slash) out.pop_back();
  return out;
}

std::string encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(path.size());
  for (const char c : path) {
    // Unsigned, so that bytes above 0x7F index kHex correctly: 0xE9 becomes "%E9".
    const auto byte = static_cast<unsigned char>(c);
    if (kept_in_path(byte)) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0F]);
    }
  }
  return encoded;
}

}  // namespace lib::http
