// What the tests of the verification checks and endpoints prove an account with: link tokens
// signed as the verification issuer signs them, and pending accounts written as a registration
// writes them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/crypto/hmac.hpp"
#include "lib/crypto/token_sign.hpp"
#include "models/records.hpp"
#include "tests/support/await.hpp"
#include "tests/support/sample_records.hpp"
#include "utils/crypto.hpp"
#include "utils/mongodb.hpp"

namespace test {

// The UUID of the registration that a test proves, and one of another registration.
inline const std::string kUUID = "123e4567-e89b-12d3-a456-426614174000";
inline const std::string kOtherUUID = "8f14e45f-ceea-467e-a2f4-0f8b6b8b1c2d";
// When a pending account was last registered, and that second as a token's "iat" claim.
inline const models::Time kRegistered{std::chrono::seconds(1'700'000'000)};
inline const std::string kIat = "1700000000";

// The body of a link verification request.
inline std::string LinkBody(const std::string& jwt, const std::string& uuid) {
  return "{\"jwt\":\"" + jwt + "\",\"uuid\":\"" + uuid + "\"}";
}

// The claims object of a link token: the address and "iat" written as given (a number, a
// string or null).
inline std::string LinkClaims(std::string_view email, std::string_view iat) {
  return "{\"email\":\"" + std::string(email) + "\",\"iat\":" + std::string(iat) + "}";
}

// The token as the issuer mails it: the claims signed with the method under the verification
// secret followed by the UUID text, with the header the issuer writes. The key is joined here
// rather than by the service's own code, so that a test of the key does not pass through it.
inline std::string LinkToken(std::string_view claims, std::string_view uuid,
                             lib::crypto::HmacHash hash = lib::crypto::HmacHash::sha256) {
  return lib::crypto::sign_token(hash, lib::crypto::token_header(hash, "Email_Verify"), claims,
                                 utils::serect + std::string(uuid));
}

// The sample pre-user for the address as a registration of uuid stores it, registered and last
// registered at updated, its passcode mailed sent times. Needs the stores of ServiceStores.
inline models::PreusersMongo PendingAccount(const std::string& email, const std::string& uuid,
                                            models::Time updated, std::int64_t sent = 1) {
  models::PreusersMongo pre = SamplePreuser();
  pre.UUID = uuid;
  pre.Email = email;
  pre.CreatedDate = updated;
  pre.UpdateDate = updated;
  pre.VerifySentCount = sent;
  EXPECT_TRUE(Await(utils::InsertPreuser(pre)).ok());
  return pre;
}

}  // namespace test
