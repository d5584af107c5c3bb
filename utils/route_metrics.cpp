/*
 * Counts registration and verification outcomes by reading the finished answer, so the endpoints
 * need no metrics code. MeteredRoute nests the layers from the inside out: handler, outcome count,
 * optional outer layer, request meter. A request passes through them in the reverse order, and the
 * count happens on the way back.
 */
#include "utils/route_metrics.hpp"

#include <memory>
#include <utility>

namespace utils {

namespace {

struct Counted {
  ApiRoute route;
  lib::http::Handler next;
};

boost::asio::awaitable<void> counted(const Counted& counted, const lib::http::Request& request,
                                     lib::http::Answer& answer) {
  // The status and body are final only once the handler has finished; if it throws, no outcome is
  // counted.
  co_await counted.next(request, answer);
  const ServiceMetrics& metrics = Metrics();
  switch (counted.route) {
    case ApiRoute::kRegister:
      metrics.CountRegistration(RegistrationOutcomeOf(answer));
      break;
    case ApiRoute::kVerifyOTP:
      metrics.CountVerification(VerificationMethod::kPasscode, VerificationOutcomeOf(answer));
      break;
    case ApiRoute::kVerifyJWT:
      metrics.CountVerification(VerificationMethod::kLink, VerificationOutcomeOf(answer));
      break;
    case ApiRoute::kTest:
      break;
  }
}

}  // namespace

RegistrationOutcome RegistrationOutcomeOf(const lib::http::Answer& answer) {
  const int status = answer.status();
  if (status >= 200 && status < 300) return RegistrationOutcome::kStored;
  // 499 lies within the 4xx range, so it must be tested before that range or an abandoned request
  // would count as refused.
  if (status == kClientClosedRequest) return RegistrationOutcome::kAbandoned;
  if (status == 503) return RegistrationOutcome::kBusy;
  if (status >= 400 && status < 500) return RegistrationOutcome::kRefused;
  return RegistrationOutcome::kFailed;
}

VerificationOutcome VerificationOutcomeOf(const lib::http::Answer& answer) {
  const int status = answer.status();
  if (status == 200) {
    return answer.body().empty() ? VerificationOutcome::kFailed : VerificationOutcome::kVerified;
  }
  // Tested before the 4xx range, which would otherwise take 429 as a plain refusal.
  if (status == 429) return VerificationOutcome::kAttemptsExceeded;
  if (status >= 400 && status < 500) return VerificationOutcome::kRefused;
  return VerificationOutcome::kFailed;
}

lib::http::Handler MeteredRoute(ApiRoute route, lib::http::Handler handler,
                                const RouteLayer& outer) {
  lib::http::Handler next = std::move(handler);
  if (route != ApiRoute::kTest) {
    auto shared = std::make_shared<const Counted>(Counted{route, std::move(next)});
    next = [shared](const lib::http::Request& request, lib::http::Answer& answer) {
      // The coroutine keeps a reference to *shared, not a share of it, so a copy of this closure
      // must live until the awaitable ends.
      return counted(*shared, request, answer);
    };
  }
  if (outer) next = outer(std::move(next));
  return Metrics().Http().route(static_cast<unsigned>(route), std::move(next));
}

}  // namespace utils
