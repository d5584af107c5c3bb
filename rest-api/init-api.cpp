#include "rest-api/init-api.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "lib/async/io.hpp"
#include "lib/core/cpus.hpp"
#include "lib/core/duration.hpp"
#include "lib/core/env.hpp"
#include "lib/core/open_files.hpp"
#include "lib/cors/cors.hpp"
#include "lib/http/access_log.hpp"
#include "lib/http/server.hpp"
#include "lib/http/shutdown.hpp"
#include "lib/http/token.hpp"
#include "lib/password/hash_queue.hpp"
#include "lib/process/logger.hpp"
#include "lib/process/output.hpp"
#include "models/requests.hpp"
#include "rest-api/routes/auth.hpp"
#include "utils/client_limit.hpp"
#include "utils/crypto.hpp"
#include "utils/metrics.hpp"
#include "utils/redisdb.hpp"
#include "utils/restapiType.hpp"
#include "utils/route_metrics.hpp"

namespace restapi {

namespace {

constexpr std::string_view kDefaultOrigins = "https://shop.example.com,http://localhost:4200";
constexpr std::string_view kDefaultHeaders = "X-Requested-With,Content-Type";

// A comma-separated list that replaces its default; unset or empty keeps the default.
std::vector<std::string> ListSetting(const char* name, std::string_view fallback) {
  const std::string configured = lib::env_text(name);
  std::string_view list = configured.empty() ? fallback : std::string_view(configured);
  std::vector<std::string> items;
  while (true) {
    const std::size_t comma = list.find(',');
    items.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return items;
}

// The client an access record names: the peer, or the client that trusted proxies report.
boost::asio::ip::address AccessClient(const lib::http::Request& r, lib::http::Answer& w) {
  return lib::http::client_address(w.peer().address(), r, TrustedProxies());
}

// The route an access record names: the request meter's label.
std::string_view AccessRoute(const lib::http::Request& r, const lib::http::Answer& w) {
  return utils::Metrics().Http().route_label(r, w);
}

// ACCESS_LOG ("json": one record per answered request on standard error) and
// REQUEST_ID_HEADER; an invalid value ends start-up with a fatal stop naming the variable.
lib::http::AccessLogOptions AccessLogSettings() {
  lib::http::AccessLogOptions options{
      .request_id_header = lib::env_text("REQUEST_ID_HEADER"),
      .client = AccessClient,
      .route = AccessRoute,
  };
  const std::string format = lib::env_text("ACCESS_LOG");
  if (format == "json") {
    options.write_record = lib::process::print_error_line;
  } else if (!format.empty()) {
    lib::process::fatal_stop("ACCESS_LOG: \"" + format + "\" is not a log format (\"json\")");
  }
  if (const std::string& header = options.request_id_header;
      !header.empty() && !lib::http::is_token(header)) {
    lib::process::fatal_stop("REQUEST_ID_HEADER: \"" + header + "\" is not a header name");
  }
  return options;
}

// Descriptors kept free of client connections: the MongoDB driver's pool (100 connections by
// default) with its monitoring connections, and the process's own files (standard streams,
// the event loops' descriptors, ".env").
constexpr std::size_t kReservedFiles = 256;

// A duration setting in the syntax of the Redis URL options; unset or empty keeps the default.
// An invalid value ends start-up with a fatal stop naming the variable.
lib::Limit DurationSetting(const char* name, lib::Limit fallback) {
  const std::string text = lib::env_text(name);
  if (text.empty()) return fallback;
  const lib::Result<lib::Limit> parsed = lib::parse_duration(text);
  if (!parsed) lib::process::fatal_stop(std::string(name) + ": " + parsed.error().message);
  return *parsed;
}

enum class Zero { kRefused, kAllowed };

// A decimal count, positive unless zero is allowed; unset or empty gives nothing.
std::optional<std::size_t> CountSetting(const char* name, Zero zero = Zero::kRefused) {
  const std::string text = lib::env_text(name);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() ||
      (value == 0 && zero == Zero::kRefused)) {
    lib::process::fatal_stop(std::string(name) + ": \"" + text + "\" is not a " +
                             (zero == Zero::kRefused ? "positive" : "non-negative") +
                             " decimal integer");
  }
  return value;
}

constexpr std::size_t kDefaultConnectionsPerClient = 1024;

// A client limit, "N/DURATION"; unset or empty gives none.
std::optional<utils::ClientLimit> ClientLimitSetting(const char* name) {
  const std::string text = lib::env_text(name);
  if (text.empty()) return std::nullopt;
  lib::Result<utils::ClientLimit> parsed = utils::ParseClientLimit(text);
  if (!parsed) lib::process::fatal_stop(std::string(name) + ": " + parsed.error().message);
  return *parsed;
}

// The server's own limits from the deployment settings. The connection cap never reaches into
// the descriptors that the store clients need, whatever HTTP_MAX_CONNECTIONS says. The trusted
// proxies, read before, are exempt from the per-client cap.
lib::http::Limits ServerLimits() {
  lib::http::Limits limits;
  limits.header_timeout = DurationSetting("HTTP_HEADER_TIMEOUT", limits.header_timeout);
  limits.body_timeout = DurationSetting("HTTP_BODY_TIMEOUT", limits.body_timeout);
  limits.idle_timeout = DurationSetting("HTTP_IDLE_TIMEOUT", limits.idle_timeout);
  limits.write_timeout = DurationSetting("HTTP_WRITE_TIMEOUT", limits.write_timeout);
  const std::size_t files = lib::raise_open_file_limit();
  const std::size_t reserved =
      kReservedFiles + static_cast<std::size_t>(std::max(0, utils::Redis->options().pool_size));
  const std::size_t room = files > reserved ? files - reserved : 1;
  limits.max_connections = std::min(CountSetting("HTTP_MAX_CONNECTIONS").value_or(room), room);
  limits.max_connections_per_client =
      CountSetting("HTTP_MAX_CONNECTIONS_PER_CLIENT", Zero::kAllowed)
          .value_or(kDefaultConnectionsPerClient);
  limits.exempt = TrustedProxies();
  return limits;
}

}  // namespace

const lib::http::TrustedProxies& TrustedProxies() {
  static const lib::http::TrustedProxies trusted = [] {
    lib::Result<lib::http::TrustedProxies> parsed =
        lib::http::TrustedProxies::parse(lib::env_text("TRUSTED_PROXIES"));
    if (!parsed) lib::process::fatal_stop("TRUSTED_PROXIES: " + parsed.error().message);
    return std::move(parsed).value();
  }();
  return trusted;
}

APIServer NewAPIServer(std::string listenAddr) { return APIServer{std::move(listenAddr)}; }

int APIServer::Run() {
  lib::http::Router router;
  routes::AuthRouterSetup(router, routes::ClientLimits{
                                      .registration = ClientLimitSetting("CLIENT_LIMIT_REGISTER"),
                                      .verification = ClientLimitSetting("CLIENT_LIMIT_VERIFY"),
                                      .trusted = &TrustedProxies(),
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
  const lib::Limit drain_limit = DurationSetting("SHUTDOWN_TIMEOUT", std::chrono::seconds(30));
  const std::size_t loop_count = CountSetting("ACCT_IO_THREADS").value_or(lib::usable_cpus());
  lib::password::configure_hash_queue(
      DurationSetting("HASH_QUEUE_SECONDS", std::chrono::seconds(30)));
  lib::http::AccessLogOptions access_log = AccessLogSettings();
  lib::process::log_line("Listening on " + s.listenAddr);
  const lib::cors::Layer cors(lib::cors::Options{
      .allowed_origins = ListSetting("CORS_ALLOWED_ORIGINS", kDefaultOrigins),
      .allowed_headers = ListSetting("CORS_ALLOWED_HEADERS", kDefaultHeaders),
      .allowed_methods = {"GET", "HEAD", "POST", "PUT", "OPTIONS"},
  });
  // Never destroyed, and held by statics so that they stay reachable: the store clients keep
  // connections bound to these loops, and the metrics read the server's connection count,
  // until the process has exited.
  static auto* const loops = new lib::async::Loops(loop_count);
  static auto* const server = new lib::http::Server(
      *loops,
      lib::http::with_access_log(std::move(access_log),
                                 utils::Metrics().Http().front(cors.wrap(router.handler()))),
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
  co_await utils::DecryptAESMailLink(request, w);
  lib::process::print_line("hello");
  co_return lib::Status{};
}

}  // namespace restapi
