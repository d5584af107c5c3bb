#include "lib/trace/key_values.hpp"

#include "lib/core/hex.hpp"
#include "lib/core/white_space.hpp"

namespace lib::trace {

namespace {

bool percent_decoded(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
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
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view member = trim_white_space(text.substr(0, comma));
    if (!member.empty()) {
      const std::size_t equals = member.find('=');
      std::pair<std::string, std::string> pair;
      if (equals == std::string_view::npos || trim_white_space(member.substr(0, equals)).empty() ||
          !percent_decoded(trim_white_space(member.substr(0, equals)), pair.first) ||
          !percent_decoded(trim_white_space(member.substr(equals + 1)), pair.second)) {
        return Error{"\"" + std::string(member) + "\" is not a key=value pair"};
      }
      list.push_back(std::move(pair));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return list;
}

}  // namespace lib::trace
