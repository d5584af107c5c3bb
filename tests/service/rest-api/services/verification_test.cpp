/*
 * Drives account activation, by passcode and by link, against stored records and checks status,
 * body, printed lines and the counts left in Redis. Pending writes a pre-user and a passcode
 * record; Passcode then sends a code computed from the same secret, UUID, address and counter. Two
 * counts limit wrong codes: one per address and counter, one per address over all its records.
 * Tests that break a store swap the process-wide binding after their setup and call SetUp to get
 * the working one back before they read results.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/crypto/hotp.hpp"
#include "lib/http/answer.hpp"
#include "models/issuer_contract.hpp"
#include "models/records.hpp"
#include "models/requests.hpp"
#include "rest-api/services/register.hpp"
#include "tests/support/answered.hpp"
#include "tests/support/await.hpp"
#include "tests/support/proofs.hpp"
#include "tests/support/service_stores.hpp"
#include "utils/crypto.hpp"
#include "utils/mongodb.hpp"
#include "utils/redisdb.hpp"
#include "utils/settings.hpp"

namespace {

using test::Answered;
using test::Await;
using test::kOtherUUID;
using test::kUUID;
using test::Outcome;

// The counter that Pending writes into the Redis record and that RightCode computes with; the two
// must agree for a right code to match.
constexpr std::uint64_t kCounter = 12;

// The expected bodies are compared byte for byte, so the order of the keys and the closing line
// feed are part of them.
const std::string kInternalError =
    "{\"errors\":[\"Internal error\"],\"message\":\"Internal error please try again later\","
    "\"type\":\"InternalError\"}\n";
const std::string kAlready =
    "{\"errors\":[\"Account already verify\"],\"message\":\"Account already verify\","
    "\"type\":\"AccountAlreadyVerify\"}\n";
const std::string kSuccess =
    "{\"message\":\"Success verify account\",\"type\":\"SuccessVerify\"}\n";
const std::string kNotMatch =
    "{\"errors\":[\"OTP is not match\"],\"message\":\"OTP is not match\",\"type\":\"OTP\"}\n";
const std::string kExceeded =
    "{\"errors\":[\"OTP attempts exceeded\"],\"message\":\"Too many wrong passcodes, ask for a "
    "new one\",\"type\":\"OTPAttemptsExceeded\"}\n";
const std::string kEmailNotValid =
    "{\"errors\":[\"Email not valid\"],\"message\":\"Email not valid\","
    "\"type\":\"EmailNotValid\"}\n";

// Counts up so that each pending account has an address of its own, and with it its own Redis keys
// and counts.
int next_address = 0;

// A pending account registered with uuid, its passcode mailed three times, with a passcode
// record of kCounter; its address.
std::string Pending(const std::string& uuid = kUUID) {
  // The address is part of the "otp:" key and of the passcode's key text, so the same string has
  // to be used in all three places.
  const std::string email = "verify" + std::to_string(++next_address) + "@service.test";
  test::PendingAccount(email, uuid, std::chrono::system_clock::now(), 3);
  test::ServiceStores::redis().set("otp:" + email,
                                   "{\"counter\":" + std::to_string(kCounter) + "}");
  return email;
}

// The key text is the secret, then the UUID, then the address. With the default UUID on an account
// stored under kOtherUUID, this gives the code of the registration that was replaced.
std::string RightCode(const std::string& email, const std::string& uuid = kUUID) {
  return lib::crypto::hotp_code(utils::serect + uuid + email, kCounter);
}

// Six digits that differ from the right code: "000000", or "111111" when the right code happens to
// be "000000". The shape stays valid, so a refusal is about the value.
std::string WrongCode(const std::string& email) {
  const std::string right = RightCode(email);
  return right == "000000" ? "111111" : "000000";
}

Outcome Passcode(const std::string& email, const std::string& code,
                 const std::string& uuid = kUUID) {
  const models::OTPVerify request{code, email, uuid};
  return Answered([&](lib::http::Answer& w) { return services::CheckOTPIsValid(request, w); });
}

// Holds one user or none. A lookup that yields no user for whatever reason also gives an empty
// list, so a test that closed the collection must rebind it before it trusts the emptiness.
std::vector<models::UsersMongo> Users(const std::string& email) {
  std::vector<models::UsersMongo> found;
  if (auto user = Await(utils::FindUserByEmail(email)); user) found.push_back(*user);
  return found;
}

class VerificationTest : public test::ServiceStores {};

// Attempts are counted per record and five are allowed. Four wrong codes and then the right one is
// the fifth attempt and activates; after five wrong ones even the right code is refused.
TEST_F(VerificationTest, TheRightPasscodeActivatesWithinFiveAttemptsAndNeverAfter) {
  const std::string within = Pending();
  for (int i = 0; i < 4; ++i) {
    const Outcome wrong = Passcode(within, WrongCode(within));
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.body, kNotMatch);
    EXPECT_EQ(wrong.printed, "Internal log: OTP is not match\nisOTPMatch:  false\n");
  }
  const Outcome activated = Passcode(within, RightCode(within));
  EXPECT_EQ(activated.status, 200);
  EXPECT_EQ(activated.body, kSuccess);
  EXPECT_EQ(activated.printed, "isOTPMatch:  true\nInternal log: Success verify account\n");
  ASSERT_EQ(Users(within).size(), 1u);
  // The sent count of three that Pending gave the pre-user has to be carried over into the user.
  EXPECT_EQ(Users(within)[0].VerifySentCount, 3);

  const std::string beyond = Pending();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Passcode(beyond, WrongCode(beyond)).body, kNotMatch);
  // The right code goes first, to show that a spent record is refused before the code is compared:
  // the line about the match is not printed for either.
  for (const std::string& code : {RightCode(beyond), WrongCode(beyond)}) {
    const Outcome refused = Passcode(beyond, code);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, kExceeded);
    EXPECT_EQ(refused.printed, "Internal log: OTP attempts exceeded\n");
  }
  EXPECT_TRUE(Users(beyond).empty());
  // Five wrong codes and two refused ones: the count goes on rising after the limit, so refused
  // attempts are counted too.
  EXPECT_EQ(redis().cli({"GET", models::PasscodeAttemptKey(beyond, kCounter)}), "7");
}

TEST_F(VerificationTest, APasscodeActivatesOnlyTheRegistrationItWasMailedFor) {
  // A later registration of the address, with another UUID, replaced the pending account after
  // the first registration's passcode was mailed.
  const std::string& later = kOtherUUID;
  // The account is stored under the later UUID, while the next call sends the earlier one with the
  // code made for it. The code matches its own key text, and the refusal comes afterwards from
  // comparing the UUIDs.
  const std::string email = Pending(later);
  const Outcome replaced = Passcode(email, RightCode(email));
  EXPECT_EQ(replaced.status, 400);
  EXPECT_EQ(replaced.body,
            "{\"errors\":[\"UUID is invalid\"],\"message\":\"UUID is invalid\","
            "\"type\":\"UUIDInvalid\"}\n");
  EXPECT_EQ(replaced.printed, "isOTPMatch:  true\nInternal log: UUID is invalid\n");
  EXPECT_TRUE(Users(email).empty());
  // A matching code uses up an attempt as well, even when activation is then refused.
  EXPECT_EQ(redis().cli({"GET", models::PasscodeAttemptKey(email, kCounter)}), "1");

  // The record outlives that refusal: the same counter with the later UUID gives another code,
  // which activates on the second attempt.
  const Outcome held = Passcode(email, RightCode(email, later), later);
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body, kSuccess);
  ASSERT_EQ(Users(email).size(), 1u);
}

// The budget of wrong passcodes per address, over every record the issuer writes for it.
class PasscodeBudgetTest : public VerificationTest {
 protected:
  // The base class binds the stores first. The limit of three lies below the five attempts per
  // record, so it is reached across records before a single record is spent.
  void SetUp() override {
    VerificationTest::SetUp();
    utils::Config.passcode_max_failures = 3;
  }
  void TearDown() override {
    // The settings are process-wide, so the default has to return, or tests that run later would
    // keep the limit set here, including the zero that one test sets.
    utils::Config.passcode_max_failures = utils::Settings().passcode_max_failures;
    VerificationTest::TearDown();
  }

  // Overwrites the address's record as a newly mailed passcode would. The attempt key contains the
  // counter, so attempts start anew; the failure key holds the address alone and its count stays.
  static void NewRecord(const std::string& email, std::uint64_t counter) {
    redis().set("otp:" + email, "{\"counter\":" + std::to_string(counter) + "}");
  }
  static std::string Failures(const std::string& email) {
    return redis().cli({"GET", models::PasscodeFailureKey(email)});
  }
};

// Two wrong codes at counter 12 and one at counter 13 add up to the limit of three. At counter 14
// even the right code is refused, although that record has seen no attempt.
TEST_F(PasscodeBudgetTest, ANewRecordBringsNoFreshGuessesButTheLinkStillVerifies) {
  const std::string email = Pending();
  EXPECT_EQ(Passcode(email, WrongCode(email)).body, kNotMatch);
  EXPECT_EQ(Passcode(email, WrongCode(email)).body, kNotMatch);
  NewRecord(email, kCounter + 1);
  const std::string next = lib::crypto::hotp_code(utils::serect + kUUID + email, kCounter + 1);
  // The same choice as in WrongCode, which cannot be used here because it computes with kCounter.
  EXPECT_EQ(Passcode(email, next == "000000" ? "111111" : "000000").body, kNotMatch);
  EXPECT_EQ(Failures(email), "3");

  NewRecord(email, kCounter + 2);
  const Outcome spent =
      Passcode(email, lib::crypto::hotp_code(utils::serect + kUUID + email, kCounter + 2));
  EXPECT_EQ(spent.status, 429);
  EXPECT_EQ(spent.body,
            "{\"errors\":[\"OTP attempts exceeded\"],\"message\":\"Too many wrong passcodes for "
            "this address, verify by the link in the e-mail\",\"type\":\"OTPAttemptsExceeded\"}\n");
  EXPECT_EQ(spent.printed, "Internal log: OTP failures of the address exceeded\n");
  EXPECT_TRUE(Users(email).empty());
  // The address's budget is checked before the attempt is counted, so the newest record gets no
  // attempt key at all.
  EXPECT_EQ(redis().cli({"EXISTS", models::PasscodeAttemptKey(email, kCounter + 2)}), "0");

  // Activation by link does not look at the passcode budget, so a spent address can still be
  // verified this way.
  const Outcome linked = Answered(
      [&](lib::http::Answer& w) { return services::ActivateVerifiedAccount(email, kUUID, w); });
  EXPECT_EQ(linked.body, kSuccess);
  // Success removes the address's failure count rather than leaving it at three.
  EXPECT_EQ(redis().cli({"EXISTS", models::PasscodeFailureKey(email)}), "0");
}

TEST_F(PasscodeBudgetTest, ARightPasscodeIsNoFailureEvenWhenItCannotActivate) {
  // The passcode of a registration that a later one replaced matches, but is refused.
  const std::string email = Pending(kOtherUUID);
  EXPECT_EQ(Passcode(email, WrongCode(email)).body, kNotMatch);
  EXPECT_EQ(Passcode(email, RightCode(email)).status, 400);
  // Still one: the wrong code was counted, the matching code that could not activate was not.
  EXPECT_EQ(Failures(email), "1");

  // Zero switches the budget off, and failures are then not even counted: no key appears after a
  // wrong code.
  utils::Config.passcode_max_failures = 0;
  const std::string unbudgeted = Pending();
  EXPECT_EQ(Passcode(unbudgeted, WrongCode(unbudgeted)).body, kNotMatch);
  EXPECT_EQ(redis().cli({"EXISTS", models::PasscodeFailureKey(unbudgeted)}), "0");
}

TEST_F(VerificationTest, RedisFailuresOtherThanAMissingRecordAreInternalErrors) {
  const std::string email = Pending();
  // The prefix makes an address for which no record was written, which is the caller's error and
  // gets 400, unlike the two failures below.
  const Outcome missing = Passcode("no-record-" + email, RightCode(email));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, kEmailNotValid);
  EXPECT_EQ(missing.printed, "Internal log: Email not valid\n");

  // Redis cannot increment a value that is not an integer and replies with an error beginning
  // "ERR". The record itself is still readable, so the failure falls on the counting step.
  redis().set(models::PasscodeAttemptKey(email, kCounter), "not a number");
  const Outcome uncounted = Passcode(email, RightCode(email));
  EXPECT_EQ(uncounted.status, 500);
  EXPECT_EQ(uncounted.body, kInternalError);
  // rfind with position 0 tests for a prefix; the rest of the line is the server's own wording.
  EXPECT_EQ(uncounted.printed.rfind("Internal log: Can't count OTP attempts: ERR ", 0), 0u)
      << uncounted.printed;

  // Comes last because it replaces the service's client for the rest of the test. Even reading the
  // record fails now, and the line has the words of a missing record with the error added, but the
  // status is 500.
  utils::Redis = RefusedRedis();
  const Outcome unreachable = Passcode(email, RightCode(email));
  EXPECT_EQ(unreachable.status, 500);
  EXPECT_EQ(unreachable.body, kInternalError);
  EXPECT_EQ(unreachable.printed.rfind("Internal log: Email not valid: ", 0), 0u)
      << unreachable.printed;
  EXPECT_TRUE(Users(email).empty());
}

TEST_F(VerificationTest, AUserLookupThatFailsStopsActivationWithAnInternalError) {
  const std::string email = Pending();
  utils::User = ClosedCollection();
  // Both ways to activate run while the user collection is closed, before the loop body starts,
  // and each has to stop at the user lookup without printing a line.
  for (const Outcome& outcome :
       {Passcode(email, RightCode(email)), Answered([&](lib::http::Answer& w) {
          return services::ActivateVerifiedAccount(email, kUUID, w);
        })}) {
    EXPECT_EQ(outcome.status, 500);
    EXPECT_EQ(outcome.body, kInternalError);
    EXPECT_EQ(outcome.printed, "");
  }
  // Binds the open collection again; through the closed one the next check would find no user
  // whatever had happened.
  SetUp();
  EXPECT_TRUE(Users(email).empty());
  // Stopped before the comparison: the attempt was not counted.
  EXPECT_EQ(redis().cli({"EXISTS", models::PasscodeAttemptKey(email, kCounter)}), "0");
}

TEST_F(VerificationTest, ActivationAnswersEachFailureOfItsPreuserReadAndInsert) {
  // Calls the last step of activation directly, without the checks that come before it, so that
  // its own reads and writes are what fails.
  const auto create = [](const std::string& email) {
    return Answered(
        [&](lib::http::Answer& w) { return services::CreateUserAfterVerify(email, kUUID, w); });
  };
  const Outcome no_preuser = create("nobody@service.test");
  // A pre-user that does not exist leaves a line but no answer, while a read that fails is
  // answered with 500.
  EXPECT_FALSE(no_preuser.committed);
  EXPECT_EQ(no_preuser.body, "");
  EXPECT_EQ(no_preuser.printed, "Internal log: Can't get preuser data\n");

  const std::string email = Pending();
  const struct {
    // Points at the process-wide binding itself, so that the loop can close one collection and
    // leave the other open.
    lib::mongo::Collection* closed;
    std::string line;
  } cases[] = {
      {&utils::PreUserData, "Internal log: Can't get preuser data: client is disconnected\n"},
      {&utils::User, "Internal log: Can't insert user data: client is disconnected\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Undoes the previous case. Without it the pre-user collection would still be closed in the
    // second case and the insert would not be reached.
    SetUp();
    *c.closed = ClosedCollection();
    const Outcome failed = create(email);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, kInternalError);
    EXPECT_EQ(failed.printed, c.line);
  }
  SetUp();
  EXPECT_TRUE(Users(email).empty());
}

TEST_F(VerificationTest, AUserInsertRefusedAsADuplicateIsAnAccountAlreadyVerified) {
  // Another instance's user of the address, not yet active where this instance looked.
  utils::User = UniqueIndexed("users_by_email", "email");
  // The unique index on the e-mail field is already in place, so the user inserted next lands in
  // the collection where the service's own insert will collide with it.
  const std::string email = Pending();
  models::UsersMongo other;
  other.Email = email;
  // An inactive user lets activation get past its first look for an existing account, so the
  // refusal comes from the index at the insert.
  other.Active = false;
  ASSERT_TRUE(Await(utils::InsertUser(other)).ok());

  const Outcome refused = Answered(
      [&](lib::http::Answer& w) { return services::ActivateVerifiedAccount(email, kUUID, w); });
  EXPECT_EQ(refused.status, 400);
  // A duplicate key is answered like an account found beforehand, with 400, and not as an internal
  // error.
  EXPECT_EQ(refused.body, kAlready);
  EXPECT_EQ(refused.printed, "Internal log: Account already verify\n");
}

}  // namespace
