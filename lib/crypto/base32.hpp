// Base32 codec with the RFC 4648 alphabet ("A"-"Z", "2"-"7") and "=" padding: the text form of
// HOTP secrets.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/result.hpp"

namespace lib::crypto {

// Padded with "=" to a multiple of eight characters.
std::string base32_encode(std::string_view bytes);

// Reads padded base32 in upper case: the length must be a multiple of eight, "=" may only fill
// the end of the last group and only in the counts an encoder produces (1, 3, 4 or 6). Bits
// below the last whole byte are dropped without a check.
Result<std::string> base32_decode(std::string_view text);

}  // namespace lib::crypto
