// Every JSON answer of the service, in one place and in the order of the README's answers
// table: registration, link verification, passcode verification, then those of both.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/result.hpp"
#include "lib/http/answer.hpp"
#include "utils/restapiType.hpp"

namespace utils {

// 400: fields of the registration request that are not acceptable, by label.
inline ResponseError InvalidInput(std::vector<std::string> labels) {
  return {400, {std::move(labels), "Error in input data please check again", "InvalidInput"}};
}

// 400: a user already holds the user name or the address.
inline ResponseError AccountExisted() {
  return {400, {{"Account existed"}, "Email or username already had register", "AccountExisted"}};
}

// 400: the address had a passcode mailed less than 30 seconds ago.
inline ResponseError RateLimit(std::uint64_t remaining_seconds) {
  return {400,
          {{"Rate limit send verify mail"},
           "wait " + std::to_string(remaining_seconds) + " to send verify mail again",
           "RateLimit"}};
}

// 503: the hashing queue holds as much work as it may; sent with a Retry-After header.
inline ResponseError ServiceBusy() {
  return {503,
          {{"Service busy"}, "Too many registrations at once, try again shortly", "ServiceBusy"}};
}

// 429: the client's requests to the route passed its limit; sent with a Retry-After header.
inline ResponseError TooManyRequests(std::uint64_t retry_seconds) {
  return {429,
          {{"Too many requests"},
           "Too many requests, try again in " + std::to_string(retry_seconds) + " seconds",
           "TooManyRequests"}};
}

// 500: a store could not be asked or written.
inline ResponseError InternalError() {
  return {500, {{"Internal error"}, "Internal error please try again later", "InternalError"}};
}

// 400: the UUID text fails the syntax check.
inline ResponseError UUIDNotValid() {
  return {400, {{"UUID not valid"}, "UUID not valid", "UUIDNotValid"}};
}

// 400: the link token cannot be parsed.
inline ResponseError TokenMalformed() {
  return {400, {{"Token is malformed"}, "Token is invalid", "TokenMalformed"}};
}

// 400: the link token's signature is wrong for the UUID sent beside it, or the pending account
// is the registration of another UUID than the one the token or passcode was mailed for.
inline ResponseError UUIDInvalid() {
  return {400, {{"UUID is invalid"}, "UUID is invalid", "UUIDInvalid"}};
}

// 400: the link token's "exp" has passed.
inline ResponseError TokenExpired() {
  return {400, {{"Token is expired"}, "Link is expired please register again", "TokenExpired"}};
}

// 400: the address has no passcode record.
inline ResponseError EmailNotValid() {
  return {400, {{"Email not valid"}, "Email not valid", "EmailNotValid"}};
}

// 429: the passcode record's attempts are used up; a new passcode has to be mailed.
inline ResponseError OTPAttemptsExceeded() {
  return {429,
          {{"OTP attempts exceeded"},
           "Too many wrong passcodes, ask for a new one",
           "OTPAttemptsExceeded"}};
}

// 429: the address's wrong passcodes reached PASSCODE_MAX_FAILURES, over all of its records;
// only the link can verify it until the count expires.
inline ResponseError OTPFailuresExceeded() {
  return {429,
          {{"OTP attempts exceeded"},
           "Too many wrong passcodes for this address, verify by the link in the e-mail",
           "OTPAttemptsExceeded"}};
}

// 400: the passcode does not match.
inline ResponseError OTPNotMatch() {
  return {400, {{"OTP is not match"}, "OTP is not match", "OTP"}};
}

// 400: the address's account is already active.
inline ResponseError AccountAlreadyVerify() {
  return {400, {{"Account already verify"}, "Account already verify", "AccountAlreadyVerify"}};
}

// 200: the account was activated.
struct SuccessAnswer {
  int Code = 0;
  SuccessAPI Body;
};

inline SuccessAnswer SuccessVerify() { return {200, {"Success verify account", "SuccessVerify"}}; }

// Writes an answer of the catalogue; a failure only when the connection could not take it.
inline lib::Status WriteAnswer(lib::http::Answer& w, const ResponseError& answer) {
  return WriteJSON(w, answer.Code, answer.Err);
}

inline lib::Status WriteAnswer(lib::http::Answer& w, const SuccessAnswer& answer) {
  return WriteJSON(w, answer.Code, answer.Body);
}

// An answer of the catalogue with the Retry-After header that tells the client when to come
// back, in whole seconds.
inline lib::Status WriteRetryAnswer(lib::http::Answer& w, const ResponseError& answer,
                                    std::uint64_t retry_seconds) {
  w.header().set("Retry-After", std::to_string(retry_seconds));
  return WriteAnswer(w, answer);
}

}  // namespace utils
