/*
 * Counts finished registrations and verifications by outcome, judged from the answer the handler
 * left behind. MeteredRoute places this counting inside the HTTP meter's own wrapper, and the test
 * route gets the HTTP meter alone.
 */
#include "rest-api/route_metrics.hpp"

#include <memory>
#include <utility>

namespace restapi {

namespace {

using utils::ApiRoute;

struct Counted {
  ApiRoute route;
  lib::http::Handler next;
};

// Takes the handler by shared pointer so the coroutine frame keeps it alive on its own.
boost::asio::awaitable<void> counted(std::shared_ptr<const Counted> counted,
                                     const lib::http::Request& request, lib::http::Answer& answer) {
  // The outcome is read after this await because the handler sets the status while it runs. If the
  // handler throws, nothing is counted here.
  co_await counted->next(request, answer);
  const utils::ServiceMetrics& metrics = utils::Metrics();
  switch (counted->route) {
    case ApiRoute::kRegister:
      metrics.CountRegistration(RegistrationOutcomeOf(answer));
      break;
    case ApiRoute::kVerifyOTP:
      metrics.CountVerification(utils::VerificationMethod::kPasscode,
                                VerificationOutcomeOf(answer));
      break;
    case ApiRoute::kVerifyJWT:
      metrics.CountVerification(utils::VerificationMethod::kLink, VerificationOutcomeOf(answer));
      break;
    case ApiRoute::kTest:
      break;
  }
}

}  // namespace

utils::RegistrationOutcome RegistrationOutcomeOf(const lib::http::Answer& answer) {
  const int status = answer.status();
  // For example, 204 counts as stored, 409 as refused and 500 as failed; a redirect such as 302
  // also falls through to failed.
  if (status >= 200 && status < 300) return utils::RegistrationOutcome::kStored;
  if (status >= 400 && status < 500) return utils::RegistrationOutcome::kRefused;
  return utils::RegistrationOutcome::kFailed;
}

utils::VerificationOutcome VerificationOutcomeOf(const lib::http::Answer& answer) {
  const int status = answer.status();
  if (status == 200) {
    // Status alone does not prove a verification: a 200 with an empty body counts as failed.
    return answer.body().empty() ? utils::VerificationOutcome::kFailed
                                 : utils::VerificationOutcome::kVerified;
  }
  // Tested before the 4xx range, which would otherwise count 429 as refused.
  if (status == 429) return utils::VerificationOutcome::kAttemptsExceeded;
  if (status >= 400 && status < 500) return utils::VerificationOutcome::kRefused;
  return utils::VerificationOutcome::kFailed;
}

lib::http::Handler MeteredRoute(ApiRoute route, lib::http::Handler handler) {
  lib::http::Handler next = std::move(handler);
  if (route != ApiRoute::kTest) {
    // Shared ownership lets each running coroutine keep the route and handler alive, even if the
    // wrapping lambda is destroyed first.
    auto shared = std::make_shared<const Counted>(Counted{route, std::move(next)});
    next = [shared](const lib::http::Request& request, lib::http::Answer& answer) {
      return counted(shared, request, answer);
    };
  }
  // The enum's numeric value is what identifies the route to the HTTP meter.
  return utils::Metrics().Http().route(static_cast<unsigned>(route), std::move(next));
}

}  // namespace restapi
