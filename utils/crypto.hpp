// The verification secret shared with the verification issuer, read from the process
// environment before anything else runs, and the two proofs built on it: the link token and
// the six-digit passcode.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include "lib/http/answer.hpp"
#include "models/redis_otp.hpp"
#include "models/requests.hpp"

namespace utils {

// Holds EMAIL_VERIFY_SECRET as it stood in the process environment at process initialisation
// (before ".env" is loaded), or the empty text.
extern const std::string serect;

// Decrypts nothing, whatever its name says: the link token is signed, not encrypted.
// Checks a link token under the key serect + request.UUID, its purpose, the pre-user it names
// and that it was issued for the pre-user's latest registration. (true, the token's address)
// when good; otherwise (false, "") after writing the answer of a malformed, wrongly signed or
// expired token, the 500 answer of a failed pre-user lookup, or no answer at all.
boost::asio::awaitable<std::pair<bool, std::string>> DecryptAESMailLink(
    const models::LinkVerify& request, lib::http::Answer& w);

// Compares the request's passcode with the HOTP code of the record's counter under the key
// serect + UUID + address; writes the 400 "OTP" answer on a mismatch.
bool VerifyOTP(const models::OTPVerify& request, const models::RedisOTP& record,
               lib::http::Answer& w);

}  // namespace utils
