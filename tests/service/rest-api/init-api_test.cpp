/*
 * Passes requests straight to TestRoute and checks the answer together with the printed lines. The
 * plain tests bind no store and cover requests that end before one is needed; the fixture adds
 * stores and a pending account for tokens that pass the signature check and carry a purpose. Since
 * an accepted token gets no answer at all, the printed lines are what tells the outcomes apart,
 * and the final "hello" shows that a POST ran to its end.
 */
#include "rest-api/init-api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "lib/crypto/hmac.hpp"
#include "lib/crypto/token_sign.hpp"
#include "lib/http/answer.hpp"
#include "models/records.hpp"
#include "tests/support/answered.hpp"
#include "tests/support/await.hpp"
#include "tests/support/proofs.hpp"
#include "tests/support/service_stores.hpp"
#include "utils/answers.hpp"
#include "utils/crypto.hpp"
#include "utils/mongodb.hpp"

namespace {

using boost::beast::http::verb;
using test::ExpectAnswer;
using test::kIat;
using test::kUUID;
using test::LinkBody;
using test::LinkClaims;
using test::LinkToken;
using test::Outcome;

const std::string kDecryptFail = "Internal log: Error decrypt token fail ";

Outcome Tested(verb method, const std::string& body) {
  // The lambda below borrows this server and the request, so both must live until Answered has
  // returned.
  const restapi::APIServer server = restapi::NewAPIServer("127.0.0.1:0");
  const lib::http::Request r = test::RequestOf(method, body);
  return test::Answered([&](lib::http::Answer& w) { return server.TestRoute(w, r); });
}

// No store is bound in these tests: a request that reached one would add lines and a 500
// answer.
TEST(TestRoute, AMethodOtherThanPOSTEndsWithNothingWrittenOrPrinted) {
  // The token is signed for the UUID sent with it, so only the method can end the request.
  const std::string body = LinkBody(LinkToken(LinkClaims("a@service.test", kIat), kUUID), kUUID);
  for (const verb method : {verb::get, verb::put, verb::options}) {
    SCOPED_TRACE(boost::beast::http::to_string(method));
    const Outcome outcome = Tested(method, body);
    ExpectAnswer(outcome, std::nullopt);
    EXPECT_EQ(outcome.printed, "");
  }
}

// The signing key includes the UUID, so a token signed for another UUID fails as a bad signature
// and is answered with UUIDInvalid. The expired token gets its extra claim by appending JSON text
// to the iat value, and an exp of 1 is one second after the epoch. The token without purpose is
// signed by hand with the same secret and UUID; it passes the check, then ends with neither an
// answer nor a line.
TEST(TestRoute, AnswersTheTokenCheckWithoutTheUUIDSyntaxCheckAndSaysHelloAfterIt) {
  const std::string claims = LinkClaims("a@service.test", kIat);
  const struct {
    std::string name;
    std::string body;
    std::optional<utils::ResponseError> answer;
    std::string line;  // the beginning of the token check's line; "": none
  } cases[] = {
      {"an empty token beside a UUID that is not one", LinkBody("", "not-a-uuid"),
       utils::TokenMalformed(), kDecryptFail + "token is malformed: "},
      {"a token signed for another UUID", LinkBody(LinkToken(claims, test::kOtherUUID), kUUID),
       utils::UUIDInvalid(), kDecryptFail + "token signature is invalid: "},
      {"an expired token",
       LinkBody(LinkToken(LinkClaims("a@service.test", kIat + ",\"exp\":1"), kUUID), kUUID),
       utils::TokenExpired(), kDecryptFail + "token has invalid claims: "},
      {"a token without purpose",
       LinkBody(lib::crypto::sign_token(lib::crypto::HmacHash::sha256, R"({"alg":"HS256"})", claims,
                                        utils::serect + kUUID),
                kUUID),
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Tested(verb::post, c.body);
    ExpectAnswer(outcome, c.answer);
    const std::string& printed = outcome.printed;
    EXPECT_TRUE(printed.starts_with(c.line)) << printed;
    EXPECT_TRUE(printed.ends_with("hello\n")) << printed;
    // Every text starts with an empty prefix, so for a row without a line the count is the real
    // check: one newline for "hello" alone, two when the token check printed its own line.
    const std::ptrdiff_t lines = c.line.empty() ? 1 : 2;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), lines) << printed;
  }
}

class TestRouteTest : public test::ServiceStores {};

TEST_F(TestRouteTest, AGoodTokenActivatesNothingAndAnswersNothing) {
  const std::string email = "test-route@service.test";
  // The account must be pending before the tokens are sent, because a token's iat is compared with
  // its registration. The one with iat 1699999999 belongs to an earlier registration: it is turned
  // down with a printed line, but still without an answer.
  test::PendingAccount(email, kUUID, test::kRegistered);
  const struct {
    std::string name;
    std::string iat;
    std::string printed;
  } cases[] = {
      {"the latest registration's token", kIat, "hello\n"},
      {"an earlier registration's token", "1699999999",
       "Internal log: Error token is not valid to use\nhello\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome =
        Tested(verb::post, LinkBody(LinkToken(LinkClaims(email, c.iat), kUUID), kUUID));
    ExpectAnswer(outcome, std::nullopt);
    EXPECT_EQ(outcome.printed, c.printed);
  }
  // Checked after both tokens, so neither of them may have created a user.
  EXPECT_FALSE(test::Await(utils::FindUserByEmail(email)).ok());
}

}  // namespace
