// Signing of link tokens for development tools that play the verification issuer.
#pragma once

#include <string>
#include <string_view>

#include "lib/crypto/hmac.hpp"

namespace lib::crypto {

// "HS256", "HS384" or "HS512".
std::string_view hmac_method_name(HmacHash hash);

// The header object {"alg":...,"typ":"JWT","purpose":...} for the method and purpose.
std::string token_header(HmacHash hash, std::string_view purpose);

// The compact token: header and claims texts, taken as they are, in base64url, then the
// HMAC of the first two segments under `key`. The header is not checked against `hash`, so a
// tool can build mismatched tokens on purpose.
std::string sign_compact(HmacHash hash, std::string_view header_json, std::string_view claims_json,
                         std::string_view key);

// The compact token wrapped in standard base64 with padding: the form a link carries.
std::string sign_token(HmacHash hash, std::string_view header_json, std::string_view claims_json,
                       std::string_view key);

}  // namespace lib::crypto
