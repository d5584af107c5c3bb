// The verification secret shared with the verification issuer, read from the process
// environment before anything else runs, and the checks of the two proofs built on it: the link
// token and the six-digit passcode. The stored records that a proof is held against are read by
// the services, not here.
#pragma once

#include <optional>
#include <string>

#include "lib/crypto/token_claims.hpp"
#include "lib/http/answer.hpp"
#include "models/redis_otp.hpp"
#include "models/requests.hpp"

namespace utils {

// Holds EMAIL_VERIFY_SECRET as it stood in the process environment at process initialisation
// (before ".env" is loaded), or the empty text.
extern const std::string serect;

// Checks a link token under the key serect + request.UUID: its wrapping, signature and times,
// and its purpose. The token's claims when it proves what a link proves; otherwise none, after
// writing the answer of a malformed, wrongly signed or expired token, or no answer at all.
std::optional<lib::crypto::TokenClaims> VerifyLinkToken(const models::LinkVerify& request,
                                                        lib::http::Answer& w);

// Compares the request's passcode with the HOTP code of the record's counter under the key
// serect + UUID + address; writes the 400 "OTP" answer on a mismatch.
bool VerifyOTP(const models::OTPVerify& request, const models::RedisOTP& record,
               lib::http::Answer& w);

}  // namespace utils
