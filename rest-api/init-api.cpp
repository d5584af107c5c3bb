#include "rest-api/init-api.hpp"

#include <string_view>
#include <thread>

#include "lib/core/env.hpp"
#include "lib/cors/cors.hpp"
#include "lib/http/server.hpp"
#include "lib/process/logger.hpp"
#include "lib/process/output.hpp"
#include "models/requests.hpp"
#include "rest-api/routes/auth.hpp"
#include "utils/crypto.hpp"
#include "utils/metrics.hpp"
#include "utils/restapiType.hpp"
#include "utils/route_metrics.hpp"

namespace restapi {

namespace {

constexpr std::string_view kDefaultOrigins = "https://shop.example.com,http://localhost:4200";

std::vector<std::string> AllowedOrigins() {
  const std::string configured = lib::env_text("CORS_ALLOWED_ORIGINS");
  std::string_view list = configured.empty() ? kDefaultOrigins : std::string_view(configured);
  std::vector<std::string> origins;
  while (true) {
    const std::size_t comma = list.find(',');
    origins.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return origins;
}

}  // namespace

APIServer NewAPIServer(std::string listenAddr) { return APIServer{std::move(listenAddr)}; }

void APIServer::Run() {
  lib::http::Router router;
  routes::AuthRouterSetup(router);
  router.handle_any_method(
      "/test", utils::MeteredRoute(utils::ApiRoute::kTest,
                                   utils::MakeHTTPHandlerFn(
                                       [this](lib::http::Answer& w, const lib::http::Request& r) {
                                         return TestRoute(w, r);
                                       })));
  startMuxServer(*this, router);
}

void startMuxServer(const APIServer& s, lib::http::Router& router) {
  lib::process::log_line("Listening on " + s.listenAddr);
  const lib::cors::Layer cors(lib::cors::Options{
      .allowed_origins = AllowedOrigins(),
      .allowed_headers = {"X-Requested-With", "Content-Type"},
      .allowed_methods = {"GET", "HEAD", "POST", "PUT", "OPTIONS"},
  });
  const lib::Status served =
      lib::http::serve(s.listenAddr, utils::Metrics().Http().front(cors.wrap(router.handler())),
                       std::max(1u, std::thread::hardware_concurrency()));
  lib::process::fatal_stop(served ? "http: server stopped" : served.error().message);
}

boost::asio::awaitable<lib::Status> APIServer::TestRoute(lib::http::Answer& w,
                                                         const lib::http::Request& r) const {
  if (r.method_string() != "POST") co_return lib::Status{};
  const models::LinkVerify request = models::DecodeLinkVerify(r.body());
  co_await utils::DecryptAESMailLink(request, w);
  lib::process::print_line("hello");
  co_return lib::Status{};
}

}  // namespace restapi
