/*
 * Checks the two account verification endpoints and the routing of the registration paths by
 * comparing the answer and the operator lines that a call leaves. Called runs an endpoint, which
 * takes the answer first, while Handled runs a routed handler, which takes the request first; both
 * await the call to its end through test::Answered. The tests that activate an account first store
 * a pending one under a new address, then send the proof and compare the result.
 */
#include "rest-api/routes/auth.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/crypto/hotp.hpp"
#include "lib/http/answer.hpp"
#include "lib/http/handler.hpp"
#include "lib/http/router.hpp"
#include "models/records.hpp"
#include "models/validator.hpp"
#include "tests/support/answered.hpp"
#include "tests/support/await.hpp"
#include "tests/support/proofs.hpp"
#include "tests/support/service_stores.hpp"
#include "utils/answers.hpp"
#include "utils/crypto.hpp"
#include "utils/mongodb.hpp"
#include "utils/restapiType.hpp"

namespace {

using boost::beast::http::verb;
using test::ExpectAnswer;
using test::ExpectPrinted;
using test::kIat;
using test::kOtherUUID;
using test::kRegistered;
using test::kUUID;
using test::LinkBody;
using test::LinkClaims;
using test::LinkToken;
using test::Outcome;

const std::string kHello = "hello\n";
const std::string kSuccess =
    "{\"message\":\"Success verify account\",\"type\":\"SuccessVerify\"}\n";
const std::string kUUIDNotValidLine = "Internal log: UUID not valid\n";
const std::string kMalformedLine = "Internal log: Error decrypt token fail token is malformed: ";

// A request with the method text as the client sent it.
lib::http::Request RequestOf(const std::string& method, std::string body,
                             std::string target = "/") {
  // verb::post fills the slot until method_string replaces it: a text such as "post" has no verb
  // of its own, and the tests need it to arrive unchanged.
  lib::http::Request r = test::RequestOf(verb::post, std::move(body), std::move(target));
  r.method_string(method);
  return r;
}

Outcome Handled(lib::http::Handler handler, const lib::http::Request& r) {
  return test::Answered([&](lib::http::Answer& w) { return handler(r, w); });
}

template <class F>
Outcome Called(F endpoint, const lib::http::Request& r) {
  return test::Answered([&](lib::http::Answer& w) { return endpoint(w, r); });
}

int next_address = 0;

std::string NewAddress() { return "route" + std::to_string(++next_address) + "@service.test"; }

// No store is bound in this test: a request that reached one would add lines and a 500 answer.
TEST(VerifyWithJWT, SaysHelloThenChecksTheMethodThenTheUUIDThenTheToken) {
  const std::string claims = LinkClaims("owner@service.test", kIat);
  const std::string good = LinkToken(claims, kUUID);
  // One character over the 36 of a UUID. The case signs its token with this same text, so the
  // refusal is for the length and not for the signature.
  const std::string long_uuid = kUUID + "0";
  const struct {
    std::string name;
    std::string method;
    std::string body;
    // Empty means the endpoint ends without committing an answer, as for GET or for a token whose
    // header lacks the purpose.
    std::optional<utils::ResponseError> answer;
    // kHello opens each of them, the wrong methods included, so the greeting comes before the
    // method check. An empty UUID sent with an empty token prints the UUID line, so the UUID is
    // judged before the token.
    std::string printed;
    bool detail = false;  // the last line goes on with the token library's detail
  } cases[] = {
      {"GET", "GET", LinkBody(good, kUUID), std::nullopt, kHello},
      {"a method in small letters", "post", LinkBody(good, kUUID), std::nullopt, kHello},
      {"a body that is not JSON", "POST", "jwt=abc&uuid=def", utils::UUIDNotValid(),
       kHello + kUUIDNotValidLine},
      {"an empty UUID before an empty token", "POST", LinkBody("", ""), utils::UUIDNotValid(),
       kHello + kUUIDNotValidLine},
      {"a UUID of 37 characters with a token signed for it", "POST",
       LinkBody(LinkToken(claims, long_uuid), long_uuid), utils::UUIDNotValid(),
       kHello + kUUIDNotValidLine},
      {"an empty token", "POST", LinkBody("", kUUID), utils::TokenMalformed(),
       kHello + kMalformedLine, true},
      {"a token signed for another UUID", "POST", LinkBody(LinkToken(claims, kOtherUUID), kUUID),
       utils::UUIDInvalid(),
       kHello + "Internal log: Error decrypt token fail token signature is invalid: ", true},
      {"a token without purpose", "POST",
       LinkBody(lib::crypto::sign_token(lib::crypto::HmacHash::sha256, R"({"alg":"HS256"})", claims,
                                        utils::serect + kUUID),
                kUUID),
       std::nullopt, kHello},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Called(routes::VerifyWithJWT, RequestOf(c.method, c.body));
    ExpectAnswer(outcome, c.answer);
    ExpectPrinted(outcome.printed, c.printed, c.detail);
  }
}

TEST(VerifyWithOTP, AMethodOtherThanPOSTEndsWithNothingWrittenOrPrinted) {
  // The method text is compared with its case, so post counts as another method. The body is
  // well-formed JSON, which leaves the method as the reason for the silence.
  for (const std::string method : {"GET", "PUT", "post"}) {
    SCOPED_TRACE(method);
    const Outcome outcome = Called(
        routes::VerifyWithOTP,
        RequestOf(method, R"({"otp":"123456","email":"a@service.test","uuid":")" + kUUID + "\"}"));
    ExpectAnswer(outcome, std::nullopt);
    EXPECT_EQ(outcome.printed, "");
  }
}

// Start-up creates the validator of registrations before serving; so does this fixture.
class AuthRoutesTest : public test::ServiceStores {
 protected:
  static void SetUpTestSuite() {
    // GoogleTest calls the most derived SetUpTestSuite, and this one hides the base's, so the
    // stores are set up by hand before the validator.
    ServiceStores::SetUpTestSuite();
    ASSERT_TRUE(models::InitValidator().ok());
  }
};

TEST_F(AuthRoutesTest, AGoodLinkActivatesThePendingAccountOnce) {
  const std::string email = NewAddress();
  test::PendingAccount(email, kUUID, kRegistered);
  // One request serves both calls, so the second differs from the first only by what the stores
  // hold.
  const lib::http::Request r =
      RequestOf("POST", LinkBody(LinkToken(LinkClaims(email, kIat), kUUID), kUUID));

  const Outcome activated = Called(routes::VerifyWithJWT, r);
  EXPECT_EQ(activated.status, 200);
  EXPECT_EQ(activated.body, kSuccess);
  EXPECT_EQ(activated.printed, kHello + "Internal log: Success verify account\n");
  const auto user = test::Await(utils::FindUserByEmail(email));
  ASSERT_TRUE(user.ok());
  EXPECT_TRUE(user->Active);

  const Outcome again = Called(routes::VerifyWithJWT, r);
  ExpectAnswer(again, utils::AccountAlreadyVerify());
  EXPECT_EQ(again.printed, kHello + "Internal log: Account already verify\n");
}

TEST_F(AuthRoutesTest, ALinkActivatesOnlyTheRegistrationOfTheUUIDSentWithIt) {
  // The token is good for the UUID sent, but a later registration of another UUID replaced the
  // pending account.
  const std::string email = NewAddress();
  test::PendingAccount(email, kOtherUUID, kRegistered);
  const Outcome refused =
      Called(routes::VerifyWithJWT,
             RequestOf("POST", LinkBody(LinkToken(LinkClaims(email, kIat), kUUID), kUUID)));
  // The answer equals the one for a token signed for another UUID, so the printed line is what
  // tells the two apart: here the signature holds and it is the stored UUID that differs.
  ExpectAnswer(refused, utils::UUIDInvalid());
  EXPECT_EQ(refused.printed, kHello + "Internal log: UUID is invalid\n");
  EXPECT_FALSE(test::Await(utils::FindUserByEmail(email)).ok());
}

TEST_F(AuthRoutesTest, APasscodeRequestReachesThePasscodeCheckAsDecoded) {
  const std::string email = NewAddress();
  test::PendingAccount(email, kUUID, kRegistered);
  redis().set("otp:" + email, R"({"counter":5})");
  // The passcode is an HOTP value keyed by the secret, the UUID and the address joined in that
  // order. Its counter 5 must equal the one stored above under "otp:" plus the address, or the
  // codes would differ.
  const std::string code = lib::crypto::hotp_code(utils::serect + kUUID + email, 5);
  // Keys bind under case folding, as in every request record.
  const Outcome activated = Called(
      routes::VerifyWithOTP, RequestOf("POST", "{\"OTP\":\"" + code + "\",\"Email\":\"" + email +
                                                   "\",\"UUID\":\"" + kUUID + "\"}"));
  EXPECT_EQ(activated.status, 200);
  EXPECT_EQ(activated.body, kSuccess);
  EXPECT_EQ(activated.printed, "isOTPMatch:  true\nInternal log: Success verify account\n");
}

TEST_F(AuthRoutesTest, AuthRouterSetupRoutesEachPathToItsEndpointForPOSTAlone) {
  lib::http::Router router;
  routes::AuthRouterSetup(router);
  const lib::http::Handler handler = router.handler();
  const std::string jwt_path = "/account/register/verifyAccountJWT";
  const std::string otp_path = "/account/register/verifyAccountOTP";
  const struct {
    std::string method;
    std::string target;
    std::string body;
    int status;
    // Each endpoint refuses its body with its own text, which shows that the path led to the right
    // one: five labels for registration, the UUID answer for the link and the email answer for the
    // passcode.
    std::string answer;
    // Empty in the 405 and 404 rows. The link endpoint greets even a wrong method, so the missing
    // hello shows that the router refused PUT before reaching it.
    std::string printed;
  } cases[] = {
      {"POST", "/account/register", "{}", 400,
       utils::EncodeJSON(
           utils::InvalidInput({"User", "Email", "Password", "ConfirmPassword", "PhoneNumber"})
               .Err),
       "Internal Log: User không hợp lệ\nInternal Log: Email không hợp lệ\nInternal Log: "
       "Password không hợp lệ\nInternal Log: Nhập lại mật khẩu sai\nInternal Log: SĐT không hợp "
       "lệ\n"},
      {"GET", "/account/register", "{}", 405, "", ""},
      {"POST", jwt_path, "x", 400, utils::EncodeJSON(utils::UUIDNotValid().Err),
       kHello + kUUIDNotValidLine},
      {"PUT", jwt_path, "x", 405, "", ""},
      {"POST", otp_path, "", 400, utils::EncodeJSON(utils::EmailNotValid().Err),
       "Internal log: Email not valid\n"},
      {"GET", otp_path, "", 405, "", ""},
      {"POST", "/register", "{}", 404, "404 page not found\n", ""},
      {"POST", "/account/register/verifyaccountjwt", "x", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Outcome outcome = Handled(handler, RequestOf(c.method, c.body, c.target));
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.body, c.answer);
    EXPECT_EQ(outcome.printed, c.printed);
  }
}

}  // namespace
