/*
 * Decides from a connection string whether the loops may make finds, and then tracks the one
 * server they send them to. loop_route builds the route or returns null at the first option it
 * does not support. After that, select_server asks the driver for a server, choose publishes it,
 * and server hands it out until forget_server, rest or a topology change gives it up. A generation
 * number ties these together: giving up a server raises it, so results that belong to an earlier
 * server are recognised and ignored. One mutex guards the server, the resting time and the kept
 * keys.
 */
#include "lib/mongo/loop_route.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <string_view>
#include <utility>

#include "lib/mongo/client_metadata.hpp"
#include "lib/mongo/state.hpp"

namespace lib::mongo::detail {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The driver's own default pool size.
constexpr std::int32_t kDefaultPoolSize = 100;
constexpr std::string_view kScramSha256 = "SCRAM-SHA-256";
// Levels that a find on the primary carries as they are, outside a session.
constexpr std::array<std::string_view, 4> kReadConcernLevels = {"local", "majority", "available",
                                                                "linearizable"};

// Shared by the whole process, so that two routes do not get the same id even when one is created
// after the other is gone.
std::atomic<std::uint64_t> next_route_id = 1;

// The TLS the string asks for, with the driver's defaults: the system's certificate authorities
// unless the string names a file of its own, the server's certificate and host checked unless
// the string says otherwise. Null when a file cannot be read, which the driver then reports.
std::shared_ptr<LoopTls> tls_of(const mongoc_uri_t* uri) {
  const auto text = [uri](const char* option) {
    return mongoc_uri_get_option_as_utf8(uri, option, nullptr);
  };
  const auto flag = [uri](const char* option) {
    return mongoc_uri_get_option_as_bool(uri, option, false);
  };
  const bool insecure = flag(MONGOC_URI_TLSINSECURE);
  boost::system::error_code failed;
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1 | asio::ssl::context::no_compression,
                      failed);
  if (insecure || flag(MONGOC_URI_TLSALLOWINVALIDCERTIFICATES)) {
    context.set_verify_mode(asio::ssl::verify_none, failed);
  } else {
    context.set_verify_mode(asio::ssl::verify_peer, failed);
    if (const char* authorities = text(MONGOC_URI_TLSCAFILE); authorities != nullptr) {
      context.load_verify_file(authorities, failed);
    } else {
      context.set_default_verify_paths(failed);
    }
  }
  // The test of failed keeps an unreadable authorities file from being forgotten: a later call
  // that succeeds would clear the error code.
  if (const char* own = text(MONGOC_URI_TLSCERTIFICATEKEYFILE); own != nullptr && !failed) {
    // Always a callback, so that an encrypted key without a password in the string fails
    // instead of OpenSSL asking for one on the terminal.
    const char* key_password = text(MONGOC_URI_TLSCERTIFICATEKEYFILEPASSWORD);
    context.set_password_callback(
        [password = std::string(key_password != nullptr ? key_password : "")](
            std::size_t, asio::ssl::context::password_purpose) { return password; },
        failed);
    // Certificate chain and private key come from the same file. The password callback has to be
    // set by now, because reading an encrypted key calls it.
    if (!failed) context.use_certificate_chain_file(own, failed);
    if (!failed) context.use_private_key_file(own, asio::ssl::context::pem, failed);
  }
  if (failed) return nullptr;
  auto tls = std::make_shared<LoopTls>(std::move(context));
  // The driver leaves the host unchecked too where it takes any certificate.
  tls->check_host = !insecure && !flag(MONGOC_URI_TLSALLOWINVALIDHOSTNAMES) &&
                    !flag(MONGOC_URI_TLSALLOWINVALIDCERTIFICATES);
  tls->check_revocation = !insecure && !flag(MONGOC_URI_TLSDISABLECERTIFICATEREVOCATIONCHECK);
  tls->ask_responder = !flag(MONGOC_URI_TLSDISABLEOCSPENDPOINTCHECK);
  return tls;
}

// SASLprep maps and forbids only characters outside printable ASCII.
bool sasl_prep_keeps(std::string_view text) {
  // The bytes of a multi-byte UTF-8 character fail the test whether char is signed (negative,
  // below 0x20) or unsigned (above 0x7e). An empty text passes.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

struct ServerDescriptionDeleter {
  void operator()(mongoc_server_description_t* description) const {
    mongoc_server_description_destroy(description);
  }
};

}  // namespace

// Pool and route refer to each other through weak pointers, so neither keeps the other alive and
// each use has to lock first.
LoopRoute::LoopRoute(std::weak_ptr<Pool> pool, std::uint64_t route_id)
    : id(route_id), pool_(std::move(pool)) {}

std::shared_ptr<const LoopServer> LoopRoute::server() const {
  std::lock_guard lock(mutex_);
  if (Clock::now() < resting_until_) return nullptr;
  return server_;
}

bool LoopRoute::resting() const {
  std::lock_guard lock(mutex_);
  return Clock::now() < resting_until_;
}

void LoopRoute::choose(std::shared_ptr<const LoopServer> server) {
  std::lock_guard lock(mutex_);
  // Drops a selection that was overtaken: if it began under generation 3 and the server was given
  // up meanwhile, the route is at 4 and the late result is ignored. Among several selections of
  // the same generation the first one stays. The server must not be null.
  if (server->generation == generation_.load() && !server_) server_ = std::move(server);
}

void LoopRoute::forget_server(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // Several connections to one server can fail together. The first report under generation 5 moves
  // the route to 6, and the others return here instead of discarding a server chosen since.
  if (generation != generation_.load()) return;
  generation_.fetch_add(1);
  server_ = nullptr;
}

void LoopRoute::rest(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // Set before the generations are compared, so a refusal reported late still rests the route but
  // leaves a newer server in place.
  resting_until_ = std::max(resting_until_, Clock::now() + kRest);
  if (generation != generation_.load()) return;
  generation_.fetch_add(1);
  server_ = nullptr;
}

void LoopRoute::follow(const mongoc_topology_description_t* topology) {
  std::shared_ptr<const LoopServer> selected;
  {
    // The lock covers only the copy of the pointer, since forget_server below takes the same
    // non-recursive mutex and would deadlock. A server replaced in between is protected by the
    // generation passed there.
    std::lock_guard lock(mutex_);
    selected = server_;
  }
  if (!selected) return;
  std::size_t count = 0;
  mongoc_server_description_t** servers = mongoc_topology_description_get_servers(topology, &count);
  bool still_selected = false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view type = mongoc_server_description_type(servers[i]);
    if (mongoc_server_description_host(servers[i])->host_and_port == selected->host_and_port &&
        (type == "RSPrimary" || type == "Mongos" || type == "Standalone")) {
      still_selected = true;
    }
  }
  // Frees the descriptions that the type views above point into, so it has to come after the loop.
  mongoc_server_descriptions_destroy_all(servers, count);
  if (!still_selected) forget_server(selected->generation);
}

namespace {

void topology_changed(const mongoc_apm_topology_changed_t* event) {
  const auto* pool = static_cast<const Pool*>(mongoc_apm_topology_changed_get_context(event));
  if (const std::shared_ptr<LoopRoute> route = pool->route.lock()) {
    route->follow(mongoc_apm_topology_changed_get_new_description(event));
  }
}

}  // namespace

// The driver copies the callback table, so it can be destroyed here. The pool's address is kept as
// the context for topology_changed, so the pool must stay in place as long as events can arrive.
void follow_topology(Pool& pool) {
  mongoc_apm_callbacks_t* callbacks = mongoc_apm_callbacks_new();
  mongoc_apm_set_topology_changed_cb(callbacks, topology_changed);
  mongoc_client_pool_set_apm_callbacks(pool.pool, callbacks, &pool);
  mongoc_apm_callbacks_destroy(callbacks);
}

Result<LoopServer> LoopRoute::select_server() const {
  const std::shared_ptr<Pool> pool = pool_.lock();
  if (!pool) return Error{std::string(kDisconnected)};
  bson_error_t error;
  std::unique_ptr<mongoc_server_description_t, ServerDescriptionDeleter> selected;
  {
    // The inner block ends the lease before the address lookup, which can be slow and needs no
    // client. The selected description is the caller's own copy and outlives the lease.
    const Lease lease(pool, mongoc_client_pool_pop(pool->pool));
    selected.reset(mongoc_client_select_server(lease.client(), true, nullptr, &error));
  }
  if (!selected) return Error{error.message};
  const mongoc_host_list_t* host = mongoc_server_description_host(selected.get());
  if (host->family == AF_UNIX) return Error{"mongo: the selected server is a Unix socket"};

  asio::io_context context;
  tcp::resolver resolver(context);
  boost::system::error_code failed;
  const auto results = resolver.resolve(host->host, std::to_string(host->port),
                                        tcp::resolver::numeric_service, failed);
  if (failed || results.empty()) return Error{"mongo: cannot resolve " + std::string(host->host)};
  // The generation stays 0 here, while the route counts from 1. The caller has to fill in the
  // generation it read before the selection started, or choose will drop the server.
  LoopServer server{.host = host->host, .host_and_port = host->host_and_port};
  for (const auto& entry : results) server.endpoints.push_back(entry.endpoint());
  return server;
}

std::optional<scram::Keys> LoopRoute::keys(const std::string& salt,
                                           std::uint32_t iterations) const {
  std::lock_guard lock(mutex_);
  // One set of keys is kept at a time. A changed salt or iteration count misses, and the caller
  // has to derive the keys again.
  if (keys_ && keys_->salt == salt && keys_->iterations == iterations) return keys_;
  return std::nullopt;
}

void LoopRoute::keep_keys(scram::Keys keys) {
  std::lock_guard lock(mutex_);
  keys_ = std::move(keys);
}

std::int32_t pool_size(const mongoc_uri_t* uri) {
  // A maxPoolSize of zero or less counts as 1, which loop_route then leaves to the driver.
  return std::max<std::int32_t>(
      1, mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, kDefaultPoolSize));
}

void leave_rest_of_budget_to_driver(mongoc_uri_t* uri, const LoopRoute& route) {
  // With maxPoolSize 5 the route's limit is 2 and the driver gets 3. Call it once, after
  // loop_route has read the full budget: a second call would subtract the share again and leave 1.
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE,
                                 pool_size(uri) - static_cast<std::int32_t>(route.limit));
}

std::shared_ptr<LoopRoute> loop_route(const mongoc_uri_t* uri, std::weak_ptr<Pool> pool) {
  for (const mongoc_host_list_t* host = mongoc_uri_get_hosts(uri); host != nullptr;
       host = host->next) {
    if (host->family == AF_UNIX) return nullptr;
  }
  if (mongoc_uri_get_option_as_bool(uri, MONGOC_URI_LOADBALANCED, false)) return nullptr;
  if (const bson_t* compressors = mongoc_uri_get_compressors(uri);
      compressors != nullptr && !bson_empty(compressors)) {
    return nullptr;
  }
  if (const mongoc_read_prefs_t* prefs = mongoc_uri_get_read_prefs_t(uri);
      prefs != nullptr && mongoc_read_prefs_get_mode(prefs) != MONGOC_READ_PRIMARY) {
    return nullptr;
  }

  auto route = std::make_shared<LoopRoute>(std::move(pool), next_route_id.fetch_add(1));
  if (const mongoc_read_concern_t* concern = mongoc_uri_get_read_concern(uri); concern != nullptr) {
    if (const char* level = mongoc_read_concern_get_level(concern); level != nullptr) {
      // Compared exactly, case included; "snapshot", for one, leaves the finds to the driver.
      if (std::find(kReadConcernLevels.begin(), kReadConcernLevels.end(), level) ==
          kReadConcernLevels.end()) {
        return nullptr;
      }
      route->read_concern = level;
    }
  }
  if (const char* username = mongoc_uri_get_username(uri); username != nullptr) {
    const char* mechanism = mongoc_uri_get_auth_mechanism(uri);
    const char* password = mongoc_uri_get_password(uri);
    if ((mechanism != nullptr && mechanism != kScramSha256) || password == nullptr ||
        !sasl_prep_keeps(password)) {
      return nullptr;
    }
    route->credentials = LoopCredentials{.username = username,
                                         .password = password,
                                         .source = mongoc_uri_get_auth_source(uri),
                                         .negotiate = mechanism == nullptr};
  } else if (mongoc_uri_get_auth_mechanism(uri) != nullptr) {
    // A mechanism without a user name, as X.509 allows, is one the loops do not speak.
    return nullptr;
  }
  if (const char* set = mongoc_uri_get_replica_set(uri); set != nullptr) route->replica_set = set;
  route->client_metadata = client_metadata(mongoc_uri_get_appname(uri));
  if (mongoc_uri_get_tls(uri)) {
    route->tls = tls_of(uri);
    if (!route->tls) return nullptr;
  }

  std::int32_t connect_ms = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS,
                                                           MONGOC_DEFAULT_CONNECTTIMEOUTMS);
  // Zero or less falls back to the driver's default here, whereas the socket limit below is taken
  // as it is and may mean no limit.
  if (connect_ms <= 0) connect_ms = MONGOC_DEFAULT_CONNECTTIMEOUTMS;
  route->connect_limit = std::chrono::milliseconds(connect_ms);
  route->socket_limit = std::chrono::milliseconds(mongoc_uri_get_option_as_int32(
      uri, MONGOC_URI_SOCKETTIMEOUTMS, MONGOC_DEFAULT_SOCKETTIMEOUTMS));
  // The loops take half of the budget, the driver's pool the rest (pool_size_left_to_driver);
  // a budget of one connection is the driver's alone.
  const std::int32_t budget = pool_size(uri);
  if (budget < 2) return nullptr;
  route->limit = static_cast<std::size_t>(budget / 2);
  route->idle_limit = std::chrono::milliseconds(
      std::max<std::int32_t>(0, mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXIDLETIMEMS, 0)));
  return route;
}

}  // namespace lib::mongo::detail
