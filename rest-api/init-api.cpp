#include "rest-api/init-api.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include "lib/async/io.hpp"
#include "lib/core/cpus.hpp"
#include "lib/core/duration.hpp"
#include "lib/core/open_files.hpp"
#include "lib/cors/cors.hpp"
#include "lib/http/access_log.hpp"
#include "lib/http/server.hpp"
#include "lib/http/server_span.hpp"
#include "lib/http/shutdown.hpp"
#include "lib/password/hash_queue.hpp"
#include "lib/process/logger.hpp"
#include "lib/process/output.hpp"
#include "models/requests.hpp"
#include "rest-api/routes/auth.hpp"
#include "rest-api/services/register.hpp"
#include "utils/client_limit.hpp"
#include "utils/metrics.hpp"
#include "utils/redisdb.hpp"
#include "utils/restapiType.hpp"
#include "utils/route_metrics.hpp"
#include "utils/settings.hpp"

namespace restapi {

namespace {

// The client an access record names: the peer, or the client that trusted proxies report.
boost::asio::ip::address AccessClient(const lib::http::Request& r, lib::http::Answer& w) {
  return lib::http::client_address(w.peer().address(), r, TrustedProxies());
}

// The route an access record names: the request meter's label.
std::string_view AccessRoute(const lib::http::Request& r, const lib::http::Answer& w) {
  return utils::Metrics().Http().route_label(r, w);
}

// ACCESS_LOG ("json": one record per answered request on standard error), REQUEST_ID_HEADER,
// and with LOG_FORMAT=json the request's IDs on the lines it writes.
lib::http::AccessLogOptions AccessLogSettings() {
  lib::http::AccessLogOptions options{
      .request_id_header = utils::Config.request_id_header,
      .client = AccessClient,
      .route = AccessRoute,
      .ids_on_lines = utils::Config.log_json,
  };
  if (utils::Config.access_log) options.write_record = lib::process::print_error_line;
  return options;
}

// The route a server span names: the one that took the request, none for the preflights and
// the router's own answers.
std::string_view SpanRoute(const lib::http::Request& r, const lib::http::Answer& w) {
  return w.route() == 0 ? std::string_view() : AccessRoute(r, w);
}

// Descriptors kept free of client connections: the MongoDB driver's pool (100 connections by
// default) with its monitoring connections, and the process's own files (standard streams,
// the event loops' descriptors, ".env").
constexpr std::size_t kReservedFiles = 256;

// The server's own limits from the deployment settings. The connection cap never reaches into
// the descriptors that the store clients need, whatever HTTP_MAX_CONNECTIONS says. The trusted
// proxies, read before, are exempt from the per-client cap.
lib::http::Limits ServerLimits() {
  const utils::Settings& settings = utils::Config;
  lib::http::Limits limits;
  limits.header_timeout = settings.http_header_timeout;
  limits.body_timeout = settings.http_body_timeout;
  limits.idle_timeout = settings.http_idle_timeout;
  limits.write_timeout = settings.http_write_timeout;
  const std::size_t files = lib::raise_open_file_limit();
  const std::size_t reserved =
      kReservedFiles + static_cast<std::size_t>(std::max(0, utils::Redis->options().pool_size));
  const std::size_t room = files > reserved ? files - reserved : 1;
  limits.max_connections = std::min(settings.http_max_connections.value_or(room), room);
  limits.max_connections_per_client = settings.http_max_connections_per_client;
  limits.client_ipv6_prefix = settings.client_ipv6_prefix;
  limits.exempt = settings.trusted_proxies;
  return limits;
}

}  // namespace

const lib::http::TrustedProxies& TrustedProxies() { return utils::Config.trusted_proxies; }

APIServer NewAPIServer(std::string listenAddr) { return APIServer{std::move(listenAddr)}; }

int APIServer::Run() {
  lib::http::Router router;
  routes::AuthRouterSetup(router, routes::ClientLimits{
                                      .registration = utils::Config.client_limit_register,
                                      .verification = utils::Config.client_limit_verify,
                                      .trusted = &TrustedProxies(),
                                      .ipv6_prefix = utils::Config.client_ipv6_prefix,
                                  });
  router.handle_any_method(
      "/test", utils::MeteredRoute(utils::ApiRoute::kTest,
                                   utils::MakeHTTPHandlerFn(
                                       [this](lib::http::Answer& w, const lib::http::Request& r) {
                                         return TestRoute(w, r);
                                       })));
  return startMuxServer(*this, router);
}

int startMuxServer(const APIServer& s, lib::http::Router& router) {
  const lib::http::Limits limits = ServerLimits();
  const lib::Limit drain_limit = utils::Config.shutdown_timeout;
  const std::size_t loop_count = utils::Config.io_threads.value_or(lib::usable_cpus());
  lib::password::configure_hash_queue(utils::Config.hash_queue);
  lib::http::AccessLogOptions access_log = AccessLogSettings();
  lib::process::log_line("Listening on " + s.listenAddr);
  const lib::cors::Layer cors(lib::cors::Options{
      .allowed_origins = utils::Config.cors_allowed_origins,
      .allowed_headers = utils::Config.cors_allowed_headers,
      .allowed_methods = {"GET", "HEAD", "POST", "PUT", "OPTIONS"},
  });
  // Never destroyed, and held by statics so that they stay reachable: the store clients keep
  // connections bound to these loops, and the metrics read the server's connection count,
  // until the process has exited.
  static auto* const loops = new lib::async::Loops(loop_count);
  static auto* const server = new lib::http::Server(
      *loops,
      lib::http::with_server_span(
          lib::http::ServerSpanOptions{.client = AccessClient, .route = SpanRoute},
          lib::http::with_access_log(std::move(access_log),
                                     utils::Metrics().Http().front(cors.wrap(router.handler())))),
      limits);
  utils::Metrics().ConnectionsOpen().set_source(
      [] { return static_cast<double>(server->open_connections()); });
  utils::Metrics().ConnectionsRefusedPerClient().set_source(
      [] { return static_cast<double>(server->refused_per_client()); });
  if (const auto bound = server->listen(s.listenAddr); !bound) {
    lib::process::fatal_stop(bound.error().message);
  }
  return lib::http::serve_until_signalled(*loops, *server, drain_limit);
}

boost::asio::awaitable<lib::Status> APIServer::TestRoute(lib::http::Answer& w,
                                                         const lib::http::Request& r) const {
  if (r.method_string() != "POST") co_return lib::Status{};
  const models::LinkVerify request = models::DecodeLinkVerify(r.body());
  co_await services::DecryptAESMailLink(request, w);
  lib::process::print_line("hello");
  co_return lib::Status{};
}

}  // namespace restapi
