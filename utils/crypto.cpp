/*
 * Checks the proofs of an e-mail address, a link token or a passcode, by deriving their keys from
 * one process-wide secret and the identifiers in the request. Both checks derive the key first,
 * hand it to the crypto library, log a failure and write the client's answer themselves, so a
 * caller must not write a second one. Some link failures leave the answer untouched.
 */
#include "utils/crypto.hpp"

#include <string>

#include "lib/core/clock.hpp"
#include "lib/core/env.hpp"
#include "lib/crypto/base32.hpp"
#include "lib/crypto/hotp.hpp"
#include "lib/crypto/token.hpp"
#include "lib/crypto/token_claims.hpp"
#include "lib/process/output.hpp"
#include "models/issuer_contract.hpp"
#include "utils/answers.hpp"

namespace utils {

namespace {

// The three token failures that the client hears about; the others end with no answer. The
// answers are only buffered, so writing them cannot fail.
void AnswerTokenFailure(lib::crypto::TokenFailure failure, lib::http::Answer& w) {
  using lib::crypto::TokenFailure;
  switch (failure) {
    case TokenFailure::malformed:
      (void)utils::WriteAnswer(w, utils::TokenMalformed());
      return;
    case TokenFailure::signature_invalid:
      (void)utils::WriteAnswer(w, utils::UUIDInvalid());
      return;
    case TokenFailure::expired:
      (void)utils::WriteAnswer(w, utils::TokenExpired());
      return;
    case TokenFailure::unverifiable:
    case TokenFailure::signature_refused:
    case TokenFailure::not_yet_valid:
      return;
  }
}

}  // namespace

// Initialised before main runs. Initialisers of globals in other source files must not read it,
// because the order between files is not fixed.
const std::string serect = lib::env_text("EMAIL_VERIFY_SECRET");

std::optional<lib::crypto::TokenClaims> VerifyLinkToken(const models::LinkVerify& request,
                                                        lib::http::Answer& w) {
  // Since the UUID is part of the key, a token mailed for one UUID fails its signature check when
  // sent with another; that is why a wrong signature is answered as UUIDInvalid.
  const std::string key = models::LinkTokenKey(serect, request.UUID);
  lib::crypto::TokenClaims claims;
  const lib::crypto::TokenResult token =
      lib::crypto::verify_token(request.JWT, key, lib::clock::unix_seconds_now(), claims);
  if (!token.ok()) {
    lib::process::print_line("Internal log: Error decrypt token fail " +
                             lib::process::escape_detail(token.description));
    AnswerTokenFailure(*token.failure, w);
    return std::nullopt;
  }
  // The purpose sits in the token's header, not in its claims. One that is absent, not a string or
  // different ends without a log line or an answer, and the caller sees the same empty result as
  // for a failed token.
  const lib::json::Value* purpose = token.header_field("purpose");
  if (purpose == nullptr || purpose->kind != lib::json::Value::Kind::string ||
      purpose->text != models::kLinkPurpose) {
    return std::nullopt;
  }
  return claims;
}

bool VerifyOTP(const models::OTPVerify& request, const models::RedisOTP& record,
               lib::http::Answer& w) {
  // The passcode is bound to both the UUID and the address: changing either gives another secret
  // and so another code.
  const std::string secret =
      lib::crypto::base32_encode(models::PasscodeKeyText(serect, request.UUID, request.Email));
  // Only compares: the record is const here, so advancing its counter or counting a failed attempt
  // is left to the caller.
  const bool match = lib::crypto::hotp_validate(request.OTP, secret, record.Counter);
  if (!match) {
    lib::process::print_line("Internal log: OTP is not match");
    (void)utils::WriteAnswer(w, utils::OTPNotMatch());
  }
  // Printed for both outcomes, so a mismatch leaves two lines in the log.
  lib::process::print_line(std::string("isOTPMatch:  ") + (match ? "true" : "false"));
  return match;
}

}  // namespace utils
