/*
 * Derives a six-digit passcode from a key and a counter, and validates a typed one by cleaning
 * both texts, decoding the secret and deriving the code again; no state is kept, so the caller has
 * to track the counter.
 */
#include "lib/crypto/hotp.hpp"

#include <array>

#include "lib/core/white_space.hpp"
#include "lib/crypto/base32.hpp"
#include "lib/crypto/hmac.hpp"

namespace lib::crypto {

std::string hotp_code(std::string_view key, std::uint64_t counter) {
  std::array<char, 8> message{};
  for (std::size_t i = 0; i < message.size(); ++i) {
    message[i] = static_cast<char>(counter >> (56 - 8 * i) & 0xFF);
  }
  const std::string mac =
      hmac(HmacHash::sha256, key, std::string_view(message.data(), message.size()));
  // An empty code cannot match in hotp_validate, whose typed text has six bytes by then.
  if (mac.empty()) return std::string();
  const auto byte = [&mac](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(mac[i]));
  };
  // The low four bits of the last byte give an offset of 0 to 15, so the four bytes read end at
  // index 18 at most, within the 32-byte MAC.
  const std::size_t offset = byte(mac.size() - 1) & 0x0F;
  const std::uint32_t number = (byte(offset) & 0x7F) << 24 | byte(offset + 1) << 16 |
                               byte(offset + 2) << 8 | byte(offset + 3);
  std::string code(kHotpDigits, '0');
  std::uint32_t rest = number % 1000000;
  // Filled from the right, so 42 gives "000042".
  for (std::size_t i = kHotpDigits; i-- > 0; rest /= 10) {
    code[i] = static_cast<char>('0' + rest % 10);
  }
  return code;
}

bool hotp_validate(std::string_view passcode, std::string_view base32_secret,
                   std::uint64_t counter) {
  const std::string_view typed = lib::trim_white_space(passcode);
  if (typed.size() != kHotpDigits) return false;
  std::string secret(lib::trim_white_space(base32_secret));
  if (secret.size() % 8 != 0) secret.append(8 - secret.size() % 8, '=');
  for (char& c : secret) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const Result<std::string> key = base32_decode(secret);
  if (!key.ok()) return false;
  return equal_constant_time(hotp_code(*key, counter), typed);
}

}  // namespace lib::crypto
