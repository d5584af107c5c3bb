/*
 * Converts between groups of five bytes and eight characters through a 40-bit number held in a
 * 64-bit integer. The first byte or character lands in the highest bits. Short final groups are
 * filled with zero bits, and the count of "=" tells the decoder how many bytes are real.
 */
#include "lib/crypto/base32.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace lib::crypto {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Bytes carried by a final group, by the number of "=" that pad it (-1: no encoder pads so).
constexpr std::array<int, 9> kBytesForPadding = {5, 4, -1, 3, 2, -1, 1, -1, -1};

// Gives 0 to 31, or -1 for any other character, lower case included.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string base32_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  for (std::size_t i = 0; i < bytes.size(); i += 5) {
    const std::size_t n = std::min<std::size_t>(5, bytes.size() - i);
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < 5; ++k) {
      v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0U);
    }
    // Rounds the bits up to whole characters: 1, 2, 3 or 4 bytes need 2, 4, 5 or 7, and "=" fills
    // the rest.
    const std::size_t chars = (n * 8 + 4) / 5;
    for (std::size_t k = 0; k < 8; ++k) {
      out += k < chars ? kAlphabet[v >> (35 - 5 * k) & 31] : '=';
    }
  }
  return out;
}

Result<std::string> base32_decode(std::string_view text) {
  if (text.size() % 8 != 0)
    return Error::InvalidArgument("base32 text is not a whole number of groups");
  std::string out;
  out.reserve(text.size() / 8 * 5);
  for (std::size_t i = 0; i < text.size(); i += 8) {
    const std::string_view group = text.substr(i, 8);
    std::size_t data = 0;
    while (data < 8 && group[data] != '=') ++data;
    for (std::size_t k = data; k < 8; ++k) {
      if (group[k] != '=') return Error::InvalidArgument("base32 padding is followed by data");
    }
    const int bytes = kBytesForPadding[8 - data];
    // A group of eight "=" maps to -1 and is refused here, as is a padded group before the last
    // one.
    if (bytes < 0 || (data < 8 && i + 8 != text.size())) {
      return Error::InvalidArgument("base32 padding is misplaced");
    }
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      // Padding counts as zero so that the shifts always total 40 bits.
      const int s = k < data ? Sextet(group[k]) : 0;
      if (s < 0) return Error::InvalidArgument("illegal base32 character");
      v = v << 5 | static_cast<std::uint64_t>(s);
    }
    // "MY======" has values 12 and 24, whose ten bits 0110011000 start with the single byte 0x66.
    for (int k = 0; k < bytes; ++k) out += static_cast<char>(v >> (32 - 8 * k) & 0xFF);
  }
  return out;
}

}  // namespace lib::crypto
