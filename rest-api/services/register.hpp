// The checks and store writes behind the endpoints: registration (existence and resend limit,
// pre-user write) and verification (link check, passcode check, account activation).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "lib/core/clock.hpp"
#include "lib/http/answer.hpp"
#include "lib/http/peer.hpp"
#include "models/records.hpp"
#include "models/requests.hpp"
#include "utils/restapiType.hpp"

namespace services {

// Refuses a registration whose user name or address belongs to a user, or whose address had
// a passcode sent less than 30 seconds ago. The pair is (refused, the answer to write): true
// means refused, the opposite sense of CheckAndValidRegisterFiled's (valid, refusal).
boost::asio::awaitable<std::pair<bool, std::optional<utils::ResponseError>>> CheckAccountValid(
    std::string username, std::string email);

// How a pre-user write ended. The endpoint answers a failed write as a failure rather than
// with the empty answer of a stored registration. The last three end before any hash or write,
// and are answered at once.
enum class PreuserWriteFailure {
  kNone,
  kPasswordRefused,
  kStore,
  kLookup,     // the pre-user lookup failed or missed its deadline
  kBusy,       // the hashing queue is full; retry_after says when it has room
  kAbandoned,  // the client closed the connection before the hash started
};

struct PreuserWrite {
  std::uint64_t count = 0;  // accepted registrations for the address, this one included
  lib::clock::Instant time;
  PreuserWriteFailure failure = PreuserWriteFailure::kNone;
  std::chrono::seconds retry_after{0};
};

// Prints the operator line of a registration dropped because its client closed the connection.
void LogAbandoned();

// Takes a place in the hashing queue, looks the address's pre-user up, hashes
// record.HashPassword with bcrypt unless the client (peer) has gone, then inserts a new
// pre-user, or on a repeat counts it and stores this registration's user name, UUID, phone
// number, hash and "update_date". An insert that the operator's unique index refuses is
// handled as the repeat it is.
boost::asio::awaitable<PreuserWrite> CheckAndWritePreuser(models::PreusersMongo record,
                                                          const lib::http::Peer& peer);

// Prints the operator line and writes the 400 "UUIDNotValid" answer.
void RefuseInvalidUUID(lib::http::Answer& w);

// Despite its name, true means that activation must stop: the account is already active (400
// "AccountAlreadyVerify") or its user cannot be looked up (500 "InternalError"); the answer has
// then been written.
boost::asio::awaitable<bool> CheckUserVerify(std::string email, lib::http::Answer& w);

// Copies the address's pre-user into a new active user and writes the success answer, when the
// pre-user is the registration of uuid, the one the proof was mailed for. No pre-user: no
// answer. A pre-user of another UUID: 400 "UUIDInvalid". A failed lookup or insert: 500
// "InternalError". An insert refused as a duplicate key (another instance activated first):
// 400 "AccountAlreadyVerify".
boost::asio::awaitable<bool> CreateUserAfterVerify(std::string email, std::string uuid,
                                                   lib::http::Answer& w);

// The activation of both verification paths: under the address's lock, the active-account
// test and then CreateUserAfterVerify. False when it did not go past the active-account test.
// The link endpoint that calls it keeps the name VerifyWithJWT, so this one is named for what it
// does, which also serves the passcode path.
boost::asio::awaitable<bool> ActivateVerifiedAccount(std::string email, std::string uuid,
                                                     lib::http::Answer& w);

// Decrypts nothing, whatever its name says: the link token is signed, not encrypted.
// Checks the link token (utils::VerifyLinkToken), then the pre-user it names and that it was
// issued for the pre-user's latest registration. (true, the token's address) when good;
// otherwise (false, "") after writing the answer of a malformed, wrongly signed or expired
// token, the 500 answer of a failed pre-user lookup, or no answer at all.
boost::asio::awaitable<std::pair<bool, std::string>> DecryptAESMailLink(
    const models::LinkVerify& request, lib::http::Answer& w);

// The passcode verification: record, UUID syntax, already active, attempt count, passcode,
// activation.
boost::asio::awaitable<bool> CheckOTPIsValid(const models::OTPVerify& request,
                                             lib::http::Answer& w);

}  // namespace services
