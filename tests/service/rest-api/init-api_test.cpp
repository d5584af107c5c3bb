#include "rest-api/init-api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "lib/crypto/hmac.hpp"
#include "lib/crypto/token_sign.hpp"
#include "lib/http/answer.hpp"
#include "models/records.hpp"
#include "tests/service/rest-api/services/proofs.hpp"
#include "tests/service/rest-api/services/service_stores.hpp"
#include "tests/support/await.hpp"
#include "utils/answers.hpp"
#include "utils/crypto.hpp"
#include "utils/mongodb.hpp"

namespace {

using boost::beast::http::verb;
using service_test::ExpectAnswer;
using service_test::LinkClaims;
using service_test::LinkToken;
using service_test::Outcome;

const std::string kUUID = "123e4567-e89b-12d3-a456-426614174000";
const std::string kIat = "1700000000";
const models::Time kUpdated{std::chrono::seconds(1'700'000'000)};
const std::string kDecryptFail = "Internal log: Error decrypt token fail ";

std::string LinkBody(const std::string& jwt, const std::string& uuid) {
  return "{\"jwt\":\"" + jwt + "\",\"uuid\":\"" + uuid + "\"}";
}

Outcome Tested(verb method, const std::string& body) {
  const restapi::APIServer server = restapi::NewAPIServer("127.0.0.1:0");
  const lib::http::Request r = service_test::RequestOf(method, body);
  return service_test::Answered([&](lib::http::Answer& w) { return server.TestRoute(w, r); });
}

// No store is bound in these tests: a request that reached one would add lines and a 500
// answer.
TEST(TestRoute, AMethodOtherThanPOSTEndsWithNothingWrittenOrPrinted) {
  const std::string body = LinkBody(LinkToken(LinkClaims("a@service.test", kIat), kUUID), kUUID);
  for (const verb method : {verb::get, verb::put, verb::options}) {
    SCOPED_TRACE(boost::beast::http::to_string(method));
    const Outcome outcome = Tested(method, body);
    ExpectAnswer(outcome, std::nullopt);
    EXPECT_EQ(outcome.printed, "");
  }
}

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
      {"a token signed for another UUID",
       LinkBody(LinkToken(claims, "8f14e45f-ceea-467e-a2f4-0f8b6b8b1c2d"), kUUID),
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
    const std::ptrdiff_t lines = c.line.empty() ? 1 : 2;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), lines) << printed;
  }
}

class TestRouteTest : public service_test::ServiceStores {};

TEST_F(TestRouteTest, AGoodTokenActivatesNothingAndAnswersNothing) {
  const std::string email = "test-route@service.test";
  service_test::PendingAccount(email, kUUID, kUpdated);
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
  EXPECT_FALSE(test_support::Await(utils::FindUserByEmail(email)).ok());
}

}  // namespace
