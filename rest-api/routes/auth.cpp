#include "rest-api/routes/auth.hpp"

#include "lib/process/output.hpp"
#include "lib/validate/lenient_uuid.hpp"
#include "models/requests.hpp"
#include "rest-api/controler/auth.hpp"
#include "rest-api/services/register.hpp"
#include "utils/crypto.hpp"
#include "utils/restapiType.hpp"
#include "utils/route_metrics.hpp"

namespace routes {

void AuthRouterSetup(lib::http::Router& router) {
  lib::http::Router& account = router.prefix("/account");
  account.handle("/register", {"POST"},
                 utils::MeteredRoute(utils::ApiRoute::kRegister,
                                     utils::MakeHTTPHandlerFn(controler::RegisterNewAccount)));
  account.handle(
      "/register/verifyAccountOTP", {"POST"},
      utils::MeteredRoute(utils::ApiRoute::kVerifyOTP, utils::MakeHTTPHandlerFn(VerifyWithOTP)));
  account.handle(
      "/register/verifyAccountJWT", {"POST"},
      utils::MeteredRoute(utils::ApiRoute::kVerifyJWT, utils::MakeHTTPHandlerFn(VerifyWithJWT)));
}

boost::asio::awaitable<lib::Status> VerifyWithJWT(lib::http::Answer& w,
                                                  const lib::http::Request& r) {
  lib::process::print_line("hello");
  if (r.method_string() != "POST") co_return lib::Status{};
  const models::LinkVerify request = models::DecodeLinkVerify(r.body());
  if (!lib::validate::is_lenient_uuid(request.UUID)) {
    services::RefuseInvalidUUID(w);
    co_return lib::Status{};
  }
  const auto [good, email] = co_await utils::DecryptAESMailLink(request, w);
  if (!good) co_return lib::Status{};
  co_await services::VerifyWithJWT(email, request.UUID, w);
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
