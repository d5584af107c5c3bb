/*
 * Runs the check of a mailed link against stored pre-user records and compares the three things it
 * leaves: the returned pair, the HTTP answer and the printed lines. Each case stores a pending
 * account under a fresh address, has a token made for that address and hands it to
 * DecryptAESMailLink with a UUID text. The account must be stored first, because the check finds
 * it by the address in the claims and compares its update time with "iat". A match returns the
 * address; a mismatch returns kRefused with a line but no answer.
 */
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "lib/core/clock.hpp"
#include "lib/crypto/hmac.hpp"
#include "lib/crypto/token_sign.hpp"
#include "lib/http/answer.hpp"
#include "models/requests.hpp"
#include "rest-api/services/register.hpp"
#include "tests/support/answered.hpp"
#include "tests/support/proofs.hpp"
#include "tests/support/sample_records.hpp"
#include "tests/support/service_stores.hpp"
#include "utils/answers.hpp"
#include "utils/crypto.hpp"
#include "utils/mongodb.hpp"

namespace {

using lib::crypto::HmacHash;
using test::At;
using test::ExpectAnswer;
using test::kIat;
using test::kUUID;
using test::LinkClaims;
using test::LinkToken;
using test::Outcome;

// The pending account's "update_date", a fraction into the second of kIat.
constexpr std::int64_t kUpdated = 1'700'000'000'250;  // Unix milliseconds

const std::string kNotValidToUse = "Internal log: Error token is not valid to use\n";
// The line of a lookup that ran and found nothing. A lookup that breaks off ends in the client's
// error instead, and gets an answer as well.
const std::string kNoPreuser =
    "Internal log: Error find preuser fail mongo: no documents in result\n";

const std::pair<bool, std::string> kRefused{false, ""};

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The clock now, moved by offset seconds, as a claim.
std::string Now(std::int64_t offset) {
  // Bare digits without quotes, so that the text spliced into a claims object reads as a JSON
  // number.
  return std::to_string(lib::clock::unix_seconds_now() + offset);
}

// What the link check gave back, beside the answer and lines it left.
struct Checked {
  Outcome outcome;
  std::pair<bool, std::string> result;
};

Checked CheckLink(const std::string& jwt, const std::string& uuid = kUUID) {
  const models::LinkVerify request{jwt, uuid};
  Checked checked;
  // The lambda holds request, checked and w by reference, so the coroutine must have run to its
  // end before Answered returns; the pair is stored from inside it.
  checked.outcome = test::Answered([&](lib::http::Answer& w) -> boost::asio::awaitable<void> {
    checked.result = co_await services::DecryptAESMailLink(request, w);
  });
  return checked;
}

class DecryptAESMailLinkTest : public test::ServiceStores {};

// Number of the last address handed out. Counting up gives each case its own pre-user, so that no
// case finds the account of an earlier one.
int next_address = 0;

std::string NewAddress() { return "link" + std::to_string(++next_address) + "@service.test"; }

// A token made for the address of a pending account.
using MakeToken = std::string (*)(const std::string& email);

TEST_F(DecryptAESMailLinkTest, ATokenOfThePreusersLatestRegistrationGivesItsAddress) {
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas of the table cannot capture; the address is handed
    // in because it is picked in the loop.
    MakeToken make;
    std::int64_t updated = kUpdated;  // the pre-user's "update_date", Unix milliseconds
    std::string uuid = kUUID;         // the UUID text sent beside the token
  };
  // The account's time is in milliseconds and "iat" in seconds: 1'700'000'000'999 and
  // "1700000000.001" both come down to 1700000000 and match, where rounding to the nearest second
  // would make the first 1700000001.
  const Case cases[] = {
      {"HS256", [](const std::string& e) { return LinkToken(LinkClaims(e, kIat), kUUID); }},
      {"HS384",
       [](const std::string& e) {
         return LinkToken(LinkClaims(e, kIat), kUUID, HmacHash::sha384);
       }},
      {"HS512",
       [](const std::string& e) {
         return LinkToken(LinkClaims(e, kIat), kUUID, HmacHash::sha512);
       }},
      // "iat" is compared in whole seconds, both sides rounded down.
      {"iat a fraction into the second",
       [](const std::string& e) { return LinkToken(LinkClaims(e, "1700000000.001"), kUUID); },
       1'700'000'000'999},
      {"iat just below the next second",
       [](const std::string& e) { return LinkToken(LinkClaims(e, "1700000000.999"), kUUID); },
       1'700'000'000'000},
      {"iat as a string",
       [](const std::string& e) { return LinkToken(LinkClaims(e, "\"1700000000\""), kUUID); }},
      {"exp to come and nbf past",
       [](const std::string& e) {
         // The iat text goes into the claims unquoted, so further claims can follow the number in
         // the same argument. The minute on either side leaves room for the time that earlier
         // cases take.
         return LinkToken(LinkClaims(e, kIat + ",\"exp\":" + Now(60) + ",\"nbf\":" + Now(-60)),
                          kUUID);
       }},
      {"claim names in another case",
       [](const std::string& e) {
         return LinkToken("{\"EMAIL\":\"" + e + "\",\"Iat\":" + kIat + "}", kUUID);
       }},
      {"the last of two purposes",
       [](const std::string& e) {
         // The header is written out by hand because it needs the same name twice; the later value
         // is the one that has to count.
         return lib::crypto::sign_token(
             HmacHash::sha256, R"({"alg":"HS256","purpose":"other","purpose":"Email_Verify"})",
             LinkClaims(e, kIat), utils::serect + kUUID);
       }},
      {"line breaks in the wrapping",
       [](const std::string& e) {
         const std::string token = LinkToken(LinkClaims(e, kIat), kUUID);
         std::string broken;
         // Cuts the wrapped token into pieces of seven characters, each followed by CR LF: a
         // length of 16 gives 7, 7 and 2. The decoder has to pass over these breaks.
         for (std::size_t i = 0; i < token.size(); i += 7) broken += token.substr(i, 7) + "\r\n";
         return broken;
       }},
      // The UUID enters the key as it was sent, whatever the pre-user's spelling.
      {"a UUID in braces and capitals, signed as sent",
       [](const std::string& e) {
         return LinkToken(LinkClaims(e, kIat), "{" + Upper(kUUID) + "}");
       },
       kUpdated, "{" + Upper(kUUID) + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = NewAddress();
    test::PendingAccount(email, kUUID, At(c.updated));
    const Checked checked = CheckLink(c.make(email), c.uuid);
    // Success shows in the pair alone: the answer object is still unwritten when the caller gets
    // it back.
    EXPECT_EQ(checked.result, (std::pair<bool, std::string>{true, email}));
    ExpectAnswer(checked.outcome, std::nullopt);
    EXPECT_EQ(checked.outcome.printed, "");
  }
}

// These tokens are signed under the key that the request leads to, so the refusals come from
// comparing claims with the stored account. kUpdated comes down to second 1700000000; an "iat" of
// 1699999999 or 1700000001 is one off and already refused.
TEST_F(DecryptAESMailLinkTest, ATokenOfAnotherRegistrationOrAddressHasNoAnswer) {
  const struct {
    std::string name;
    MakeToken make;
    std::string printed;
  } cases[] = {
      {"iat a second later",
       [](const std::string& e) { return LinkToken(LinkClaims(e, "1700000001"), kUUID); },
       kNotValidToUse},
      {"iat a second earlier",
       [](const std::string& e) { return LinkToken(LinkClaims(e, "1699999999"), kUUID); },
       kNotValidToUse},
      {"iat missing",
       [](const std::string& e) { return LinkToken("{\"email\":\"" + e + "\"}", kUUID); },
       kNotValidToUse},
      {"iat null", [](const std::string& e) { return LinkToken(LinkClaims(e, "null"), kUUID); },
       kNotValidToUse},
      {"the address in capitals",
       [](const std::string& e) { return LinkToken(LinkClaims(Upper(e), kIat), kUUID); },
       kNoPreuser},
      {"an address without a pre-user",
       [](const std::string& e) { return LinkToken(LinkClaims("x" + e, kIat), kUUID); },
       kNoPreuser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = NewAddress();
    test::PendingAccount(email, kUUID, At(kUpdated));
    const Checked checked = CheckLink(c.make(email));
    EXPECT_EQ(checked.result, kRefused);
    ExpectAnswer(checked.outcome, std::nullopt);
    EXPECT_EQ(checked.outcome.printed, c.printed);
  }
}

TEST_F(DecryptAESMailLinkTest, AFailedPreuserLookupIsAnsweredAsAnInternalError) {
  const std::string email = NewAddress();
  test::PendingAccount(email, kUUID, At(kUpdated));
  // Swapped after the account is stored, since the insert goes through the same binding. The token
  // itself is good, which leaves the lookup as the step that fails.
  utils::PreUserData = ClosedCollection();
  const Checked checked = CheckLink(LinkToken(LinkClaims(email, kIat), kUUID));
  EXPECT_EQ(checked.result, kRefused);
  // Unlike a pre-user that does not exist, a failed lookup is answered here, so the caller finds
  // the answer already written.
  ExpectAnswer(checked.outcome, utils::InternalError());
  EXPECT_EQ(checked.outcome.printed,
            "Internal log: Error find preuser fail client is disconnected\n");
}

}  // namespace
