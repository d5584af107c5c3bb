// HMAC with SHA-256, SHA-384 or SHA-512 and a comparison whose time does not depend on where two
// MACs differ.
#pragma once

#include <string>
#include <string_view>

namespace lib::crypto {

enum class HmacHash { sha256, sha384, sha512 };

// The raw MAC: 32, 48 or 64 bytes. Any key length is accepted, the empty key included.
std::string hmac(HmacHash hash, std::string_view key, std::string_view data);

// True when both texts have the same length and bytes. Only the length is compared in variable
// time; it is no secret for a MAC or a passcode of fixed size.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace lib::crypto
