#include "lib/mongo/client.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#include "lib/mongo/state.hpp"

namespace lib::mongo {

namespace detail {

void init_driver() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The driver would otherwise write its own warnings to standard error, which belongs to
    // the process logger; failures reach callers as values instead. Set before mongoc_init,
    // which itself warns when it cannot map its shared-memory counters.
    mongoc_log_set_handler(nullptr, nullptr);
    mongoc_init();
  });
}

}  // namespace detail

void release_shared_counters() {
  const std::string name = "/mongoc-" + std::to_string(::getpid());
  ::shm_unlink(name.c_str());
}

namespace detail {

Pool::~Pool() {
  if (pool != nullptr) mongoc_client_pool_destroy(pool);
  if (uri != nullptr) mongoc_uri_destroy(uri);
}

Lease::Lease(std::shared_ptr<Pool> pool, mongoc_client_t* client)
    : pool_(std::move(pool)), client_(client) {}

Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)), client_(std::exchange(other.client_, nullptr)) {}

Lease::~Lease() {
  if (client_ != nullptr) mongoc_client_pool_push(pool_->pool, client_);
}

Outcome<Lease> lease(const std::shared_ptr<ClientState>& state) {
  std::shared_ptr<Pool> pool = state ? state->pool.load() : nullptr;
  if (!pool) return disconnected_failure();
  mongoc_client_t* client = mongoc_client_pool_pop(pool->pool);
  return Lease(std::move(pool), client);
}

}  // namespace detail

namespace {

struct UriDeleter {
  void operator()(mongoc_uri_t* uri) const { mongoc_uri_destroy(uri); }
};
struct ClientDeleter {
  void operator()(mongoc_client_t* client) const { mongoc_client_destroy(client); }
};
struct ReadPrefsDeleter {
  void operator()(mongoc_read_prefs_t* prefs) const { mongoc_read_prefs_destroy(prefs); }
};

// The driver's server-selection limit when the string sets none.
constexpr std::int32_t kDefaultServerSelectionMs = 30000;

// Lowers one of the string's time limits to the time that is left, never raising it.
void cap_option(mongoc_uri_t* uri, const char* option, std::int32_t fallback,
                std::int32_t remaining_ms) {
  std::int32_t current = mongoc_uri_get_option_as_int32(uri, option, fallback);
  // Zero or less means no limit of the string's own, so the time left is the limit.
  if (current <= 0) current = std::max(fallback, remaining_ms);
  mongoc_uri_set_option_as_int32(uri, option, std::min(current, remaining_ms));
}

Outcome<void> ping_primary_now(const std::shared_ptr<detail::ClientState>& state,
                               async::Deadline deadline) {
  std::shared_ptr<detail::Pool> pool = state ? state->pool.load() : nullptr;
  if (!pool) return disconnected_failure();

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    return Failure{Failure::Kind::kTimeout, "mongo: deadline passed before the ping was sent"};
  }
  const auto remaining_ms =
      static_cast<std::int32_t>(std::min<std::int64_t>(left.count(), 1 << 30));

  // A private single-threaded client carries the capped limits, so the pool keeps the
  // string's own settings for the operations that follow.
  std::unique_ptr<mongoc_uri_t, UriDeleter> uri(mongoc_uri_copy(pool->uri));
  cap_option(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kDefaultServerSelectionMs,
             remaining_ms);
  cap_option(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, MONGOC_DEFAULT_CONNECTTIMEOUTMS, remaining_ms);
  cap_option(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, MONGOC_DEFAULT_SOCKETTIMEOUTMS, remaining_ms);
  // Keep looking for a primary until the limit instead of giving up after one scan.
  mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_SERVERSELECTIONTRYONCE, false);

  bson_error_t error;
  std::unique_ptr<mongoc_client_t, ClientDeleter> client(
      mongoc_client_new_from_uri_with_error(uri.get(), &error));
  if (!client) return driver_failure(error);
  mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);

  std::unique_ptr<mongoc_read_prefs_t, ReadPrefsDeleter> primary(
      mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
  bson_t* command = BCON_NEW("ping", BCON_INT32(1));
  bson_t reply;
  const bool ok =
      mongoc_client_command_simple(client.get(), "admin", command, primary.get(), &reply, &error);
  bson_destroy(command);
  bson_destroy(&reply);
  if (!ok) return driver_failure(error);
  return {};
}

}  // namespace

Client::Client() = default;

Client::Client(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}

Result<Client> Client::connect(std::string_view uri, LoopFinds loop_finds) {
  detail::init_driver();
  const std::string text(uri);
  if (text.find('\0') != std::string::npos) {
    return Error{"Invalid URI: the connection string contains a NUL byte"};
  }
  bson_error_t error;
  auto pool = std::make_shared<detail::Pool>();
  pool->uri = mongoc_uri_new_with_error(text.c_str(), &error);
  if (pool->uri == nullptr) return Error{error.message};
  auto state = std::make_shared<detail::ClientState>();
  if (loop_finds == LoopFinds::kOn) state->route = detail::loop_route(pool->uri, pool);
  if (state->route) detail::leave_rest_of_budget_to_driver(pool->uri, *state->route);
  pool->pool = mongoc_client_pool_new_with_error(pool->uri, &error);
  if (pool->pool == nullptr) return Error{error.message};
  mongoc_client_pool_set_error_api(pool->pool, MONGOC_ERROR_API_VERSION_2);
  if (state->route) {
    pool->route = state->route;
    detail::follow_topology(*pool);
  }
  // The pool starts watching its servers, on threads of its own, when its first client is
  // taken. Taken here, so that those threads are there from the start and not begun by the
  // first request (even one that the event loops answer, since they send their finds to the
  // server that this monitoring selects). No connection is opened yet.
  mongoc_client_pool_push(pool->pool, mongoc_client_pool_pop(pool->pool));

  state->pool.store(std::move(pool));
  return Client(std::move(state));
}

Outcome<void> Client::ping_primary(async::Deadline deadline) const {
  const auto started = std::chrono::steady_clock::now();
  Outcome<void> pinged = ping_primary_now(state_, deadline);
  if (state_ && state_->observer) {
    state_->observer("ping", std::chrono::steady_clock::now() - started, !pinged.ok());
  }
  return pinged;
}

void Client::set_reporter(OperationReporter reporter) {
  if (state_) state_->reporter = std::move(reporter);
}

void Client::set_observer(OperationObserver observer) {
  if (state_) state_->observer = std::move(observer);
}

Collection Client::collection(std::string_view database, std::string_view name) const {
  return Collection(state_, std::string(database), std::string(name));
}

void Client::close() {
  if (state_) state_->pool.store(nullptr);
}

}  // namespace lib::mongo
