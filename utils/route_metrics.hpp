// The metrics of the client routes: each route marked for the request meter, and the outcome
// of each registration and verification read from the answer the endpoint gave.
#pragma once

#include <functional>

#include "lib/http/answer.hpp"
#include "lib/http/handler.hpp"
#include "utils/metrics.hpp"

namespace utils {

// The status of a request whose client closed the connection before it was answered: written
// to no one, it tells the request metrics what became of the request.
inline constexpr int kClientClosedRequest = 499;

// 2xx: stored (the empty answer after the wait); kClientClosedRequest: abandoned; 503: busy
// (the hashing queue was full); other 4xx: refused (400 and 429); otherwise failed.
RegistrationOutcome RegistrationOutcomeOf(const lib::http::Answer& answer);

// 200 with a body: verified; 200 without one: failed, since a check that could not finish
// writes nothing; 429: attempts exceeded; other 4xx: refused; otherwise failed.
VerificationOutcome VerificationOutcomeOf(const lib::http::Answer& answer);

// A layer put around a route's handler.
using RouteLayer = std::function<lib::http::Handler(lib::http::Handler)>;

// The handler of `route` marked for the request meter, counting the outcome of every
// registration or verification it answers. The outer layer, if any, stands between the meter
// and the outcome count: what it answers itself is timed and counted as a request of the
// route, but not as a registration or verification.
lib::http::Handler MeteredRoute(ApiRoute route, lib::http::Handler handler,
                                const RouteLayer& outer = {});

}  // namespace utils
