// HOTP one-time passcodes (RFC 4226) with HMAC-SHA-256 and six digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lib::crypto {

inline constexpr std::size_t kHotpDigits = 6;

// The six-digit code, leading zeros written out, for the raw key and the counter (taken as 8
// bytes, most significant first).
std::string hotp_code(std::string_view key, std::uint64_t counter);

// Checks a passcode as typed against a secret given as base32 text. The passcode is trimmed of
// Unicode white space and must then be exactly six bytes. The secret is trimmed, padded with "="
// to a multiple of eight, upper-cased and decoded; a secret that does not decode matches
// nothing. The final comparison takes the same time wherever the texts differ.
bool hotp_validate(std::string_view passcode, std::string_view base32_secret,
                   std::uint64_t counter);

}  // namespace lib::crypto
