/*
 * Packs three bytes into a 24-bit number and reads it as four values of six bits, or the reverse.
 * One encoder serves both alphabets, with padding as an option. The two decoders share the group
 * assembly but differ on bad input: one stops and returns what it has, the other discards
 * everything and reports an error. Both collect values in a four-place buffer and emit bytes when
 * it fills or when the text ends it early.
 */
#include "lib/crypto/base64.hpp"

#include <array>
#include <cstdint>

namespace lib::crypto {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Lies outside 0 to 63, so it cannot be mistaken for a decoded value.
constexpr std::uint8_t kNone = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

// Inverts an alphabet at compile time, so that decoding a character is one lookup. Every byte
// value has an entry, and the index must be cast to unsigned char because a signed char from 0x80
// up would be negative.
constexpr DecodeTable MakeTable(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(kNone);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = MakeTable(kStandard);
constexpr DecodeTable kUrlSafeTable = MakeTable(kUrlSafe);

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

std::string Encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]))
                                << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes may remain. They are placed at the top of the 24 bits with zeros below, and
  // give two or three characters: the byte 0x66 yields values 25 and 32, "Zg", then "==" when
  // padded.
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest == 2) out += alphabet[v >> 6 & 63];
  if (pad) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

// Appends the first `count` bytes (1 to 3) of the group of four sextets.
void AppendGroup(std::string& out, const std::array<std::uint8_t, 4>& sextets, int count) {
  // The first value takes the top six bits, so the bytes come out from the top down, and places
  // beyond those that count needs do not affect the result.
  const std::uint32_t v = static_cast<std::uint32_t>(sextets[0]) << 18 |
                          static_cast<std::uint32_t>(sextets[1]) << 12 |
                          static_cast<std::uint32_t>(sextets[2]) << 6 | sextets[3];
  out += static_cast<char>(v >> 16 & 0xFF);
  if (count > 1) out += static_cast<char>(v >> 8 & 0xFF);
  if (count > 2) out += static_cast<char>(v & 0xFF);
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return Encode(bytes, kStandard, true); }

std::string base64url_encode(std::string_view bytes) { return Encode(bytes, kUrlSafe, false); }

std::string base64_unwrap(std::string_view text) {
  std::string out;
  std::array<std::uint8_t, 4> sextets{};
  int filled = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos++];
    if (IsLineBreak(c)) continue;
    const std::uint8_t sextet = kStandardTable[static_cast<unsigned char>(c)];
    if (sextet != kNone) {
      sextets[filled++] = sextet;
      if (filled == 4) {
        AppendGroup(out, sextets, 3);
        sextets = {};
        filled = 0;
      }
      continue;
    }
    // Fewer than two values hold less than one byte, so an "=" this early ends the reading with
    // only the earlier groups.
    if (c != '=' || filled < 2) return out;
    // After two characters a second "=" is required before the byte is accepted; after three, this
    // one is enough.
    if (filled == 2) {
      while (pos < text.size() && IsLineBreak(text[pos])) ++pos;
      if (pos == text.size() || text[pos] != '=') return out;
    }
    // Two values carry one whole byte and three carry two, hence filled - 1.
    AppendGroup(out, sextets, filled - 1);
    return out;
  }
  // Reached when the text runs out; values still waiting in an unfinished group are dropped.
  return out;
}

Result<std::string> base64url_decode(std::string_view text) {
  std::string out;
  std::array<std::uint8_t, 4> sextets{};
  int filled = 0;
  for (const char c : text) {
    if (IsLineBreak(c)) continue;
    const std::uint8_t sextet = kUrlSafeTable[static_cast<unsigned char>(c)];
    if (sextet == kNone) return Error::InvalidArgument("illegal base64url character");
    sextets[filled++] = sextet;
    if (filled == 4) {
      AppendGroup(out, sextets, 3);
      sextets = {};
      filled = 0;
    }
  }
  // A single value holds six bits, too few for a byte. Two or three are a normal ending here,
  // since this form has no padding to mark it.
  if (filled == 1) return Error::InvalidArgument("base64url text ends with a single character");
  if (filled > 1) AppendGroup(out, sextets, filled - 1);
  return out;
}

}  // namespace lib::crypto
