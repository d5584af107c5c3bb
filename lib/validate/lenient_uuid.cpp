#include "lib/validate/lenient_uuid.hpp"

#include <algorithm>

#include "lib/core/hex.hpp"

namespace lib::validate {

namespace {

bool IsHex(char c) { return hex_digit_value(c) >= 0; }

bool IsHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

bool HyphenatedOk(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsHyphenPosition(i) ? text[i] != '-' : !IsHex(text[i])) return false;
  }
  return true;
}

bool UrnPrefixOk(std::string_view prefix) {
  constexpr std::string_view kUrn = "urn:uuid:";
  return std::equal(prefix.begin(), prefix.end(), kUrn.begin(), kUrn.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

}  // namespace

bool is_lenient_uuid(std::string_view text) {
  switch (text.size()) {
    case 36:
      return HyphenatedOk(text);
    case 38:
      return HyphenatedOk(text.substr(1, 36));
    case 45:
      return UrnPrefixOk(text.substr(0, 9)) && HyphenatedOk(text.substr(9));
    case 32:
      return std::all_of(text.begin(), text.end(), IsHex);
    default:
      return false;
  }
}

}  // namespace lib::validate
