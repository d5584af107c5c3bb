/*
 * Splits a comma-separated list into members and each member at its first equals sign, and
 * percent-decodes both halves only afterwards, so that %2C and %3D can carry a comma or an equals
 * sign inside a key or value.
 */
#include "lib/trace/key_values.hpp"

#include <algorithm>

#include "lib/core/hex.hpp"
#include "lib/core/quote.hpp"
#include "lib/core/white_space.hpp"

namespace lib::trace {

namespace {

bool percent_decoded(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: in "a%2" the percent sign is at 1, and 1 + 2 equals
    // the size, so the escape is refused.
    if (i + 2 >= text.size()) return false;
    const int high = hex_digit_value(text[i + 1]);
    const int low = hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

}  // namespace

Result<KeyValues> parse_key_values(std::string_view text) {
  KeyValues list;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find(',', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view member = trim_white_space(text.substr(begin, end - begin));
    begin = end + 1;
    if (member.empty()) continue;
    const std::size_t equals = member.find('=');
    const std::string_view key =
        trim_white_space(member.substr(0, std::min(equals, member.size())));
    std::string decoded_key;
    std::string decoded_value;
    // The missing equals sign is tested first because npos + 1 would wrap to 0 and take the whole
    // member as the value.
    if (equals == std::string_view::npos || key.empty() || !percent_decoded(key, decoded_key) ||
        !percent_decoded(trim_white_space(member.substr(equals + 1)), decoded_value)) {
      return Error::InvalidArgument(quote(member) + " is not a key=value pair");
    }
    list.emplace_back(std::move(decoded_key), std::move(decoded_value));
  }
  return list;
}

}  // namespace lib::trace
