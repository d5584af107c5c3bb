/*
 * Checks the two proofs a customer can send back, the link token and the passcode, with keys
 * derived from one process-wide secret and the request's UUID. DecryptAESMailLink verifies the
 * token first, then its purpose, and only then looks up the pre-user and compares times. VerifyOTP
 * computes from the stored record alone and asks no store. Both write their own refusals, but some
 * link refusals write nothing, so callers have to go by the returned value.
 */
#include "utils/crypto.hpp"

#include <chrono>

#include "lib/core/clock.hpp"
#include "lib/core/env.hpp"
#include "lib/crypto/base32.hpp"
#include "lib/crypto/hotp.hpp"
#include "lib/crypto/token.hpp"
#include "lib/crypto/token_claims.hpp"
#include "lib/process/output.hpp"
#include "models/issuer_contract.hpp"
#include "utils/answers.hpp"
#include "utils/deadlines.hpp"
#include "utils/mongodb.hpp"

namespace utils {

namespace {

// The three token failures that the client hears about; the others end with no answer. The
// answers are only buffered, so writing them cannot fail.
void AnswerTokenFailure(lib::crypto::TokenFailure failure, lib::http::Answer& w) {
  using lib::crypto::TokenFailure;
  // There is no default label, so a compiler that checks enum switches can point out a failure
  // kind added later.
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

// Read once while the program's static values are initialised, so later changes to the
// environment, such as loading a .env file in main, do not reach it.
const std::string serect = lib::env_text("EMAIL_VERIFY_SECRET");

// Gives true and the token's address, or false and an empty text. The key uses the UUID of the
// request, so a token issued for another UUID fails on its signature.
boost::asio::awaitable<std::pair<bool, std::string>> DecryptAESMailLink(
    const models::LinkVerify& request, lib::http::Answer& w) {
  const std::string key = models::LinkTokenKey(serect, request.UUID);
  lib::crypto::TokenClaims claims;
  const lib::crypto::TokenResult token =
      lib::crypto::verify_token(request.JWT, key, lib::clock::unix_seconds_now(), claims);
  if (!token.ok()) {
    lib::process::print_line("Internal log: Error decrypt token fail " +
                             lib::process::escape_detail(token.description));
    AnswerTokenFailure(*token.failure, w);
    co_return std::pair{false, std::string()};
  }
  const lib::json::Value* purpose = token.header_field("purpose");
  // Tested after the signature, which covers the header; a missing purpose or one that is not a
  // string is refused like a wrong one, without an answer.
  if (purpose == nullptr || purpose->kind != lib::json::Value::Kind::string ||
      purpose->text != models::kLinkPurpose) {
    co_return std::pair{false, std::string()};
  }

  const auto pre = co_await FindPreuserByEmail(claims.email, utils::VerificationDeadline());
  if (!pre) {
    lib::process::print_line("Internal log: Error find preuser fail " +
                             lib::process::escape_detail(pre.error().message));
    // Finding nothing is the customer's case and has no answer; a store failure is ours.
    if (!pre.error().not_found()) (void)utils::WriteAnswer(w, utils::InternalError());
    co_return std::pair{false, std::string()};
  }
  // The times have to be equal, not merely in order, so a token stops working once the pre-user is
  // updated: one issued for 1700000000 is refused after an update at 1700000060.
  if (!claims.iat || *claims.iat != lib::clock::unix_seconds(pre->UpdateDate)) {
    lib::process::print_line("Internal log: Error token is not valid to use");
    co_return std::pair{false, std::string()};
  }
  co_return std::pair{true, claims.email};
}

bool VerifyOTP(const models::OTPVerify& request, const models::RedisOTP& record,
               lib::http::Answer& w) {
  // The same key text from which the issuer computes the code, passed here in base32.
  const std::string secret =
      lib::crypto::base32_encode(models::PasscodeKeyText(serect, request.UUID, request.Email));
  // Checked against the counter in the record. The record is only read here, so keeping track of
  // attempts is up to the caller.
  const bool match = lib::crypto::hotp_validate(request.OTP, secret, record.Counter);
  if (!match) {
    lib::process::print_line("Internal log: OTP is not match");
    (void)utils::WriteAnswer(w, utils::OTPNotMatch());
  }
  lib::process::print_line(std::string("isOTPMatch:  ") + (match ? "true" : "false"));
  return match;
}

}  // namespace utils
