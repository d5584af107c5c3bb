// The claims of a link token: the e-mail address and the registered claims, bound from the
// claims object by name with each claim's type enforced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/result.hpp"
#include "lib/json/json.hpp"

namespace lib::crypto {

struct TokenClaims {
  std::string email;
  std::string iss;
  std::string sub;
  std::vector<std::string> aud;     // "aud": one string or an array of strings
  std::optional<std::int64_t> exp;  // numeric dates, in whole seconds rounded down
  std::optional<std::int64_t> nbf;
  std::optional<std::int64_t> iat;
  std::string jti;
};

// Binds the members of a claims object (or of null, which holds no claims) to `claims`. A key
// selects a claim exactly or, failing that, under case folding; the last member selecting a
// claim wins; null members count as absent, as do names that select nothing. A member of the
// wrong type fails the whole read: strings for "email", "iss", "sub" and "jti"; a string or an
// array of strings for "aud"; for numeric dates a number, or a string holding a number literal.
Status read_claims(const json::Value& object, TokenClaims& claims);

}  // namespace lib::crypto
