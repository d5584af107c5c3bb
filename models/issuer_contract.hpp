// What this service and the verification issuer agree on, and nothing else passes between
// them: where the pre-users are, where and how the passcode record is stored, and how the
// link token and the passcode are keyed. tools/verification-issuer builds on this header too;
// the system tests check the same texts independently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "models/redis_otp.hpp"

namespace models {

// The MongoDB database of both collections. The issuer reads a pre-user's "update_date" to
// date its link token.
inline constexpr std::string_view kDatabase = "Pelmora-shop";
inline constexpr std::string_view kPreusersCollection = "preusers";
inline constexpr std::string_view kUsersCollection = "users";

// The passcode record of an address, a RedisOTP encoded by EncodeRedisOTP, is stored under
// "otp:" followed by the address byte for byte.
inline constexpr std::string_view kPasscodeKeyPrefix = "otp:";
std::string PasscodeRecordKey(std::string_view email);

// Passcode comparisons for one address and one passcode record are counted under
// "otp-attempts:" + address + ":" + the record's counter in decimal.
inline constexpr std::string_view kAttemptKeyPrefix = "otp-attempts:";
std::string PasscodeAttemptKey(std::string_view email, std::uint64_t counter);

// Wrong passcodes for one address, over all of its passcode records, are counted under
// "otp-failures:" + address, so that a new record brings no fresh guesses.
inline constexpr std::string_view kFailureKeyPrefix = "otp-failures:";
std::string PasscodeFailureKey(std::string_view email);

// The header field "purpose" that a link token must carry.
inline constexpr std::string_view kLinkPurpose = "Email_Verify";

// The HMAC key of a link token: the verification secret followed by the UUID text that the
// customer sends back with it.
std::string LinkTokenKey(std::string_view secret, std::string_view uuid);

// The key text of a passcode: the verification secret, the UUID text and the address, joined
// with nothing between them. The HOTP secret is its base32 form.
std::string PasscodeKeyText(std::string_view secret, std::string_view uuid, std::string_view email);

}  // namespace models
