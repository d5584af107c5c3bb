// The account routes and the two verification endpoints.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "lib/core/result.hpp"
#include "lib/http/answer.hpp"
#include "lib/http/client_prefix.hpp"
#include "lib/http/router.hpp"
#include "lib/http/trusted_proxies.hpp"
#include "utils/client_limit.hpp"

namespace routes {

// The client limits of the account routes: registrations, and both verification routes
// together; none where unset. Trusted names the proxies whose X-Forwarded-For tells the client;
// the leading bits of an IPv6 client address that make one client are ipv6_prefix.
struct ClientLimits {
  std::optional<utils::ClientLimit> registration;
  std::optional<utils::ClientLimit> verification;
  const lib::http::TrustedProxies* trusted = nullptr;
  unsigned ipv6_prefix = lib::http::kDefaultClientPrefix;
};

// Registers "/account" + "/register", "/register/verifyAccountOTP" and
// "/register/verifyAccountJWT", each POST only, on a sub-router of the root router, each
// behind its client limit when it has one. The trusted proxies must outlive the router.
void AuthRouterSetup(lib::http::Router& router, const ClientLimits& limits = {});

// POST /account/register/verifyAccountJWT; the activation it ends with is
// services::ActivateVerifiedAccount.
boost::asio::awaitable<lib::Status> VerifyWithJWT(lib::http::Answer& w,
                                                  const lib::http::Request& r);

// POST /account/register/verifyAccountOTP.
boost::asio::awaitable<lib::Status> VerifyWithOTP(lib::http::Answer& w,
                                                  const lib::http::Request& r);

}  // namespace routes
