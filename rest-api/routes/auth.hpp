// The account routes and the two verification endpoints.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "lib/core/result.hpp"
#include "lib/http/answer.hpp"
#include "lib/http/router.hpp"

namespace routes {

// Registers "/account" + "/register", "/register/verifyAccountOTP" and
// "/register/verifyAccountJWT", each POST only, on a sub-router of the root router.
void AuthRouterSetup(lib::http::Router& router);

// POST /account/register/verifyAccountJWT; the activation it ends with is services::VerifyWithJWT.
boost::asio::awaitable<lib::Status> VerifyWithJWT(lib::http::Answer& w,
                                                  const lib::http::Request& r);

// POST /account/register/verifyAccountOTP.
boost::asio::awaitable<lib::Status> VerifyWithOTP(lib::http::Answer& w,
                                                  const lib::http::Request& r);

}  // namespace routes
