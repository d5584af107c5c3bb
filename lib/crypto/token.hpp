// Verification of link tokens: a compact HMAC-signed token (three base64url segments: header,
// claims, signature) carried inside a standard base64 wrapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/crypto/token_claims.hpp"
#include "lib/json/json.hpp"

namespace lib::crypto {

// Real link tokens take a few hundred bytes; a longer text is refused before it is decoded, so
// that no client can make the verifier unwrap and parse megabytes.
inline constexpr std::size_t kMaxTokenBytes = 8 * 1024;

enum class TokenFailure {
  malformed,          // structure, encoding or JSON of a segment, or a claim of the wrong type
  unverifiable,       // "alg" missing, not a string or naming no known method
  signature_invalid,  // HMAC method, signature differs
  signature_refused,  // a known method other than HMAC, "none" included
  expired,            // "exp" reached (whatever "nbf" says)
  not_yet_valid,      // only "nbf" not reached
};

struct TokenResult {
  std::optional<TokenFailure> failure;  // nullopt when the token verified
  // On failure: "token is malformed", "token is unverifiable", "token signature is invalid" or
  // "token has invalid claims", then ": " and the details.
  std::string description;
  json::Value header;  // the header object (null read as an empty object) once it was read

  bool ok() const { return !failure.has_value(); }
  // The last header member named exactly `name`, or nullptr.
  const json::Value* header_field(std::string_view name) const;
};

// Refuses a wrapped text longer than kMaxTokenBytes as malformed. Otherwise unwraps the token
// text leniently (see base64_unwrap), then checks, in this order, stopping
// at the first failure: three "."-separated segments; the header segment, a JSON object or
// null; the claims segment, bound into `claims`; a known "alg"; the signature segment's
// encoding; the signature itself under `key` (only HS256, HS384 and HS512 are accepted); and
// the times against `now` (Unix seconds): expired when now >= exp, not yet valid when
// now < nbf. "iat" is not compared with the clock. `claims` is complete once the claims
// segment was read; a failure before or during that read leaves it partly filled.
TokenResult verify_token(std::string_view wrapped, std::string_view key, std::int64_t now,
                         TokenClaims& claims);

}  // namespace lib::crypto
