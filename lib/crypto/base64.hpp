// Base64 codecs (RFC 4648): the standard alphabet that wraps link tokens, read leniently, and
// the unpadded URL-safe alphabet of the token's segments, read strictly.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/result.hpp"

namespace lib::crypto {

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);

// Reads standard base64 without ever failing; it returns the bytes that decode cleanly from
// the start of the text. CR and LF are skipped wherever they stand. The text is read in groups
// of four characters:
//  - four alphabet characters give three bytes and reading goes on;
//  - "xx==" gives one byte and "xxx=" two (CR/LF may also stand between the two "="), and
//    reading ends there: whatever follows a correctly padded group is never looked at;
//  - a group holding a character outside the alphabet, an "=" in its first or second place, a
//    lone "=" after two characters, or too few characters before the text ends gives nothing,
//    and reading ends there.
// Bits below the last whole byte of a padded group are dropped without a check.
std::string base64_unwrap(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding.
std::string base64url_encode(std::string_view bytes);

// URL-safe alphabet without padding: "=" and every other character outside the alphabet are
// refused, CR and LF are skipped, and a final group of a single character is refused. Bits
// below the last whole byte are dropped without a check.
Result<std::string> base64url_decode(std::string_view text);

}  // namespace lib::crypto
