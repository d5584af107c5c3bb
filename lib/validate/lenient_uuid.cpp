/*
 * Recognises a UUID's spelling by its length and compares two texts by their digits.
 * same_lenient_uuid must call is_lenient_uuid first, because Body and Digits check nothing
 * themselves; it then cuts each text to its body and compares the lower-case digits.
 */
#include "lib/validate/lenient_uuid.hpp"

#include <algorithm>

#include "lib/core/hex.hpp"

namespace lib::validate {

namespace {

bool IsHex(char c) { return hex_digit_value(c) >= 0; }

bool IsHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Expects exactly 36 bytes, as its callers pass: a shorter text could pass with digits missing.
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

// The 32 hex digits of the UUID, in lower case.
std::string Digits(std::string_view text) {
  std::string digits;
  digits.reserve(32);
  for (const char c : text) {
    if (IsHex(c)) digits.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return digits;
}

// The part of an accepted spelling that holds the digits and hyphens.
std::string_view Body(std::string_view text) {
  // The length alone tells the spelling: 38 loses its outer characters, 45 its nine-byte prefix,
  // and 36 and 32 stay whole.
  switch (text.size()) {
    case 38:
      return text.substr(1, 36);
    case 45:
      return text.substr(9);
    default:
      return text;
  }
}

}  // namespace

bool same_lenient_uuid(std::string_view a, std::string_view b) {
  if (!is_lenient_uuid(a) || !is_lenient_uuid(b)) return a == b;
  return Digits(Body(a)) == Digits(Body(b));
}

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
