/*
 * Runs RegisterNewAccount on prepared requests and compares both the answer and the exact text
 * printed, which shows how far a registration got before it ended. The first fixture binds no
 * store and covers requests that end before one is needed. The second builds on ServiceStores and
 * covers refusals that depend on a lookup or on the hashing queue. Both must create the validator
 * before the first request.
 */
#include "rest-api/controler/auth.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "lib/http/answer.hpp"
#include "lib/password/hash_queue.hpp"
#include "models/records.hpp"
#include "models/validator.hpp"
#include "tests/support/answered.hpp"
#include "tests/support/await.hpp"
#include "tests/support/printed.hpp"
#include "tests/support/service_stores.hpp"
#include "utils/answers.hpp"
#include "utils/mongodb.hpp"

namespace {

using boost::beast::http::verb;
using test::ExpectAnswer;
using test::Outcome;

// The fields of a registration that passes validation, with one field's value replaced.
struct Registration {
  std::string username = "validuser1";
  std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
  std::string email = "new@service.test";
  std::string password = "Passw0rd!";
  std::string confirm_password = "Passw0rd!";
  std::string phone_number = "0123456789";

  // The values are inserted without escaping, so a quote, a backslash or a control character in a
  // field would break the JSON.
  std::string Body() const {
    return "{\"username\":\"" + username + "\",\"uuid\":\"" + uuid + "\",\"email\":\"" + email +
           "\",\"password\":\"" + password + "\",\"confirm_password\":\"" + confirm_password +
           "\",\"phone_number\":\"" + phone_number + "\"}";
  }
};

Outcome Register(const lib::http::Request& r) {
  return test::Answered([&](lib::http::Answer& w) { return controler::RegisterNewAccount(w, r); });
}

// Whether the address has no pre-user.
bool NoPreuser(const std::string& email) {
  // Only an explicit "not found" counts as absence. A lookup that fails for another reason gives
  // false, so a broken store cannot make the check pass.
  const auto found = test::Await(utils::FindPreuserByEmail(email));
  return !found && found.error().not_found();
}

const std::string kNoPasscodeRecord =
    "Internal Log: Can't get data from redis or data not exist or first time register\n";

// Start-up creates the validator before serving; so do these tests. No store is bound here: a
// registration that reached one would fail there.
class RegisterNewAccountRefusal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(models::InitValidator().ok()); }
};

TEST_F(RegisterNewAccountRefusal, AMethodOtherThanPOSTEndsWithNothingWrittenOrPrinted) {
  for (const verb method : {verb::get, verb::put, verb::options}) {
    SCOPED_TRACE(boost::beast::http::to_string(method));
    // The body would pass validation, which leaves the method as the only reason for the request
    // to end.
    const Outcome outcome = Register(test::RequestOf(method, Registration{}.Body()));
    ExpectAnswer(outcome, std::nullopt);
    EXPECT_EQ(outcome.printed, "");
  }
}

// A body that is not JSON decodes to empty fields, so all five labelled checks fail together, and
// the labels and printed lines must come in this order. The other rows spoil a single field, so
// each refusal has one cause: the phone number is one digit short, and the confirmation differs in
// its last character.
TEST_F(RegisterNewAccountRefusal, ARequestThatFailsValidationIsRefusedBeforeAnyStore) {
  Registration bad_uuid;
  bad_uuid.uuid = "not-a-uuid";
  Registration bad_phone;
  bad_phone.phone_number = "012345678";
  Registration bad_confirmation;
  bad_confirmation.confirm_password = "Passw0rd?";
  const struct {
    std::string name;
    std::string body;
    std::vector<std::string> labels;
    std::string printed;
  } cases[] = {
      {"not JSON",
       "username=validuser1",
       {"User", "Email", "Password", "ConfirmPassword", "PhoneNumber"},
       "Internal Log: User không hợp lệ\nInternal Log: Email không hợp lệ\nInternal Log: "
       "Password không hợp lệ\nInternal Log: Nhập lại mật khẩu sai\nInternal Log: SĐT không hợp "
       "lệ\n"},
      // The UUID is refused without a label or a line.
      {"a UUID that is not one", bad_uuid.Body(), {}, ""},
      {"a phone number of nine digits",
       bad_phone.Body(),
       {"PhoneNumber"},
       "Internal Log: SĐT không hợp lệ\n"},
      {"a confirmation that differs",
       bad_confirmation.Body(),
       {"ConfirmPassword"},
       "Internal Log: Nhập lại mật khẩu sai\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Register(test::RequestOf(verb::post, c.body));
    ExpectAnswer(outcome, utils::InvalidInput(c.labels));
    EXPECT_EQ(outcome.printed, c.printed);
  }
}

class RegisterNewAccountTest : public test::ServiceStores {
 protected:
  // A static function is hidden, not overridden, so the base version has to be called here or its
  // set-up would be skipped.
  static void SetUpTestSuite() {
    ServiceStores::SetUpTestSuite();
    ASSERT_TRUE(models::InitValidator().ok());
  }
};

// Counting up gives each registration its own name and address within the process, so a record
// left by one test does not make another's address look taken.
int next_address = 0;

Registration NewRegistration() {
  Registration registration;
  registration.username = "register" + std::to_string(++next_address);
  registration.email = registration.username + "@service.test";
  return registration;
}

// Each refusal below comes before the 20-second wait: the lines of the count and the time,
// printed just before it, are missing.
TEST_F(RegisterNewAccountTest, AnAddressOfAUserIsRefusedAtOnce) {
  const Registration registration = NewRegistration();
  models::UsersMongo user;
  // The name differs from the registration's, so only the address can cause the refusal.
  user.Username = "someone else";
  user.Email = registration.email;
  user.Active = true;
  ASSERT_TRUE(test::Await(utils::InsertUser(user)).ok());

  const Outcome outcome = Register(test::RequestOf(verb::post, registration.Body()));
  ExpectAnswer(outcome, utils::AccountExisted());
  EXPECT_EQ(outcome.printed,
            "Internal Log: Email or username already had register\n" + kNoPasscodeRecord);
  // The refusal must also leave no trace in the pre-user collection.
  EXPECT_TRUE(NoPreuser(registration.email));
}

TEST_F(RegisterNewAccountTest, AFailedPreuserLookupIsAnsweredAtOnceAsAnInternalError) {
  // Replacing the shared collection handle makes the pre-user lookup fail with an error other than
  // "not found". The passcode line is still expected first, so that step comes before the failing
  // lookup.
  utils::PreUserData = ClosedCollection();
  const Outcome outcome = Register(test::RequestOf(verb::post, NewRegistration().Body()));
  ExpectAnswer(outcome, utils::InternalError());
  EXPECT_EQ(outcome.printed, kNoPasscodeRecord + "Internal Log: Can't connect to mongodb\n");
}

TEST_F(RegisterNewAccountTest, AFullHashingQueueIsAnsweredAtOnceWithWhenToComeBack) {
  // Places taken until the queue refuses one more; they are given back at the end of the test.
  std::vector<lib::password::HashQueue::Place> taken;
  // admit() returns either a place or a refusal, and the loop ends at the first refusal. Each
  // place is moved into the vector to keep it alive; if it were dropped in the loop, its slot
  // would come free and the queue might never fill.
  for (auto admitted = lib::password::hash_queue().admit();
       std::holds_alternative<lib::password::HashQueue::Place>(admitted);
       admitted = lib::password::hash_queue().admit()) {
    taken.push_back(std::get<lib::password::HashQueue::Place>(std::move(admitted)));
  }
  const Registration registration = NewRegistration();
  const lib::http::Request r = test::RequestOf(verb::post, registration.Body());
  // The answer object is created here, not through Register, because the test also reads the
  // Retry-After header.
  lib::http::Answer w;
  const std::string printed =
      test::PrintedBy([&] { EXPECT_TRUE(test::Await(controler::RegisterNewAccount(w, r)).ok()); });
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), utils::EncodeJSON(utils::ServiceBusy().Err));
  const std::string retry_after(w.committed_header()["Retry-After"]);
  // std::stoll throws on an empty text, so a missing header has to stop the test first.
  ASSERT_FALSE(retry_after.empty());
  // Only a lower bound of one second is required; the exact wait is left open.
  EXPECT_GE(std::stoll(retry_after), 1) << retry_after;
  EXPECT_EQ(printed,
            kNoPasscodeRecord + "Internal log: Registration refused, hashing queue full\n");
  // The queue is asked before anything is stored, so a refused client can register again with the
  // same address.
  EXPECT_TRUE(NoPreuser(registration.email));
}

}  // namespace
