/*
 * Checks how a finished answer is turned into the outcome label of the registration and
 * verification counters. Answered builds an answer from a status and a body, and the functions
 * under test judge it by what it holds, without knowing what the handler did.
 */
#include "utils/route_metrics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace utils {
namespace {

// A status of 0 skips the status line and an empty body skips the write, so Answered(0, "") is an
// untouched answer.
lib::http::Answer Answered(int status, const std::string& body) {
  lib::http::Answer answer;
  if (status != 0) answer.write_status(status);
  if (!body.empty()) (void)answer.write(body);
  return answer;
}

TEST(RouteMetrics, RegistrationOutcomeFollowsTheStatusClass) {
  // Two codes leave their class: 503 is busy and not failed, and kClientClosedRequest is
  // abandoned. An untouched answer counts as stored, the same as an explicit 200.
  struct Case {
    int status;  // 0: nothing written, the empty answer
    RegistrationOutcome outcome;
  } cases[] = {
      {0, RegistrationOutcome::kStored},    {200, RegistrationOutcome::kStored},
      {400, RegistrationOutcome::kRefused}, {429, RegistrationOutcome::kRefused},
      {500, RegistrationOutcome::kFailed},  {502, RegistrationOutcome::kFailed},
      {503, RegistrationOutcome::kBusy},    {kClientClosedRequest, RegistrationOutcome::kAbandoned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(RegistrationOutcomeOf(Answered(c.status, c.status >= 400 ? "{}\n" : "")), c.outcome);
  }
}

TEST(RouteMetrics, VerificationOutcomeTellsTheEmptyAnswerAndTheAttemptLimitApart) {
  // For verifications the body matters: 200 with a body is verified, while 200 without one is
  // failed, as is an untouched answer. A 429 has its own outcome here, where the registration
  // table treats it as refused.
  struct Case {
    int status;
    std::string body;
    VerificationOutcome outcome;
  } cases[] = {
      {200, R"({"message":"Success verify account","type":"SuccessVerify"})",
       VerificationOutcome::kVerified},
      {0, "", VerificationOutcome::kFailed},
      {200, "", VerificationOutcome::kFailed},
      {400, R"({"type":"OTP"})", VerificationOutcome::kRefused},
      {400, R"({"type":"AccountAlreadyVerify"})", VerificationOutcome::kRefused},
      {429, R"({"type":"OTPAttemptsExceeded"})", VerificationOutcome::kAttemptsExceeded},
      {500, R"({"type":"InternalError"})", VerificationOutcome::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(VerificationOutcomeOf(Answered(c.status, c.body)), c.outcome);
  }
}

}  // namespace
}  // namespace utils
