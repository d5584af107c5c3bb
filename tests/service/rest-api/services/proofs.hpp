// What the tests of the verification checks and endpoints hand in and read back: link tokens
// signed as the verification issuer signs them, pending accounts written as a registration
// writes them, and the answer and operator lines that one call leaves.
#pragma once

#include <gtest/gtest.h>

#include <boost/beast/http/verb.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/crypto/hmac.hpp"
#include "lib/crypto/token_sign.hpp"
#include "lib/http/answer.hpp"
#include "models/records.hpp"
#include "tests/service/rest-api/services/service_stores.hpp"
#include "tests/support/await.hpp"
#include "utils/crypto.hpp"
#include "utils/mongodb.hpp"
#include "utils/restapiType.hpp"

namespace service_test {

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

// A pre-user of the address as a registration of uuid stores it, last registered at updated.
// Needs the stores of ServiceStores.
inline models::PreusersMongo PendingAccount(const std::string& email, const std::string& uuid,
                                            models::Time updated) {
  models::PreusersMongo pre;
  pre.Username = "pending";
  pre.UUID = uuid;
  pre.Email = email;
  pre.HashPassword = "$2a$10$stored";
  pre.PhoneNumber = "0123456789";
  pre.CreatedDate = updated;
  pre.UpdateDate = updated;
  pre.VerifySentCount = 1;
  EXPECT_TRUE(test_support::Await(utils::InsertPreuser(pre)).ok());
  return pre;
}

// A request of the method with the body, as the server hands it to a handler.
inline lib::http::Request RequestOf(boost::beast::http::verb method, std::string body,
                                    std::string target = "/") {
  lib::http::Request r{method, target, 11};
  r.body() = std::move(body);
  return r;
}

// What one call left: its answer and the operator lines it printed.
struct Outcome {
  bool committed = false;
  int status = 0;
  std::string body;
  std::string printed;
};

// Runs call(w) on a fresh answer to its end. A handler's returned error would become the
// adapter's 500 answer, so a handler that returns one fails the test.
template <class F>
Outcome Answered(F&& call) {
  lib::http::Answer w;
  const std::string printed = PrintedBy([&] {
    if constexpr (std::is_void_v<decltype(test_support::Await(call(w)))>) {
      test_support::Await(call(w));
    } else {
      const auto returned = test_support::Await(call(w));
      EXPECT_TRUE(returned.ok());
    }
  });
  return {w.committed(), w.status(), w.body(), printed};
}

// The lines expected; with detail, the last of them goes on with the token library's detail of
// a failure up to its line feed.
inline void ExpectPrinted(const std::string& printed, const std::string& expected, bool detail) {
  if (!detail) {
    EXPECT_EQ(printed, expected);
    return;
  }
  EXPECT_TRUE(printed.starts_with(expected)) << printed;
  EXPECT_EQ(printed.find('\n', expected.size()), printed.size() - 1) << printed;
}

// The answer of the catalogue, or no answer at all when answer is empty.
inline void ExpectAnswer(const Outcome& outcome,
                         const std::optional<utils::ResponseError>& answer) {
  if (!answer) {
    EXPECT_FALSE(outcome.committed) << outcome.status << " " << outcome.body;
    EXPECT_EQ(outcome.body, "");
    return;
  }
  EXPECT_EQ(outcome.status, answer->Code);
  EXPECT_EQ(outcome.body, utils::EncodeJSON(answer->Err));
}

}  // namespace service_test
