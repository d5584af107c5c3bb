/*
 * Binds the account endpoints to their handlers and holds the two verification handlers, which
 * decode a body and leave the checks to the services. Those services write their answers straight
 * into the answer object, so a handler returns an empty status whether verification succeeded or
 * was refused. The link handler chains token check and activation itself, while the passcode
 * handler makes one call that also activates.
 */
#include "rest-api/routes/auth.hpp"

#include <utility>

#include "lib/process/output.hpp"
#include "lib/validate/lenient_uuid.hpp"
#include "models/requests.hpp"
#include "rest-api/controler/auth.hpp"
#include "rest-api/services/register.hpp"
#include "utils/restapiType.hpp"
#include "utils/route_metrics.hpp"

namespace routes {

namespace {

// The client limit of route, or no layer when the route's group has none.
utils::RouteLayer Limit(utils::ApiRoute route, const char* group,
                        const std::optional<utils::ClientLimit>& limit,
                        const ClientLimits& limits) {
  if (!limit) return {};
  // Static because the returned layer captures the proxies by reference and runs long after this
  // call has ended; the limit itself is copied.
  static const lib::http::TrustedProxies kNone;
  const lib::http::TrustedProxies& proxies = limits.trusted == nullptr ? kNone : *limits.trusted;
  return [route, group, limit = *limit, &proxies,
          ipv6_prefix = limits.ipv6_prefix](lib::http::Handler next) {
    return utils::LimitedRoute(route, group, limit, proxies, ipv6_prefix, std::move(next));
  };
}

}  // namespace

void AuthRouterSetup(lib::http::Router& router, const ClientLimits& limits) {
  using utils::ApiRoute;
  lib::http::Router& account = router.prefix("/account");
  account.handle("/register", {"POST"},
                 utils::MeteredRoute(
                     ApiRoute::kRegister, utils::MakeHTTPHandlerFn(controler::RegisterNewAccount),
                     Limit(ApiRoute::kRegister, "register", limits.registration, limits)));
  account.handle(
      "/register/verifyAccountOTP", {"POST"},
      utils::MeteredRoute(ApiRoute::kVerifyOTP, utils::MakeHTTPHandlerFn(VerifyWithOTP),
                          Limit(ApiRoute::kVerifyOTP, "verify", limits.verification, limits)));
  // Uses the group name "verify" again, since ClientLimits has one limit for both verification
  // routes together.
  account.handle(
      "/register/verifyAccountJWT", {"POST"},
      utils::MeteredRoute(ApiRoute::kVerifyJWT, utils::MakeHTTPHandlerFn(VerifyWithJWT),
                          Limit(ApiRoute::kVerifyJWT, "verify", limits.verification, limits)));
}

boost::asio::awaitable<lib::Status> VerifyWithJWT(lib::http::Answer& w,
                                                  const lib::http::Request& r) {
  lib::process::print_line("hello");
  if (r.method_string() != "POST") co_return lib::Status{};
  const models::LinkVerify request = models::DecodeLinkVerify(r.body());
  // Tested before the token, so a malformed UUID is refused without a pre-user lookup.
  if (!lib::validate::is_lenient_uuid(request.UUID)) {
    services::RefuseInvalidUUID(w);
    co_return lib::Status{};
  }
  // On failure nothing is added here: an unknown pre-user or a token whose iat differs from the
  // pre-user's UpdateDate leaves the answer empty.
  const auto [good, email] = co_await services::DecryptAESMailLink(request, w);
  if (!good) co_return lib::Status{};
  // The address comes from the token's claims, whereas the UUID is the client's and is compared
  // with the pre-user's during activation.
  co_await services::ActivateVerifiedAccount(email, request.UUID, w);
  co_return lib::Status{};
}

boost::asio::awaitable<lib::Status> VerifyWithOTP(lib::http::Answer& w,
                                                  const lib::http::Request& r) {
  if (r.method_string() != "POST") co_return lib::Status{};
  const models::OTPVerify request = models::DecodeOTPVerify(r.body());
  co_await services::CheckOTPIsValid(request, w);
  co_return lib::Status{};
}

}  // namespace routes
