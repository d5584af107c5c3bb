#include "lib/mongo/loop_find.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/async/write_now.hpp"
#include "lib/mongo/loop_replies.hpp"
#include "lib/mongo/operation_pool.hpp"
#include "lib/mongo/reply_buffer.hpp"
#include "lib/mongo/revocation.hpp"
#include "lib/mongo/scram.hpp"
#include "lib/mongo/wire.hpp"

namespace lib::mongo::detail {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kScramSha256 = "SCRAM-SHA-256";

struct Connection {
  Connection(const asio::any_io_executor& executor, std::shared_ptr<LoopRoute> owner)
      : socket(executor), route(std::move(owner)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { route->open.fetch_sub(1); }

  tcp::socket socket;
  // Over the socket where the route asks for TLS.
  std::optional<asio::ssl::stream<tcp::socket&>> tls;
  std::shared_ptr<LoopRoute> route;
  // The route's generation when its server was selected.
  std::uint64_t generation = 0;
  ReplyBuffer buffer;
  // The server's limit on one message, from its handshake.
  std::size_t largest_message = wire::kLargestMessage;
  std::uint32_t next_request = 1;
  // Exchanges ended, so that a time limit firing after its own exchange leaves the socket alone.
  std::uint64_t exchanges = 0;
  // When it was last put back idle.
  Clock::time_point idle_since{};
};

// The idle connections of one loop, per route. Only the loop's own thread touches them, and they
// close with the loop. The service is only made for a loop that already has a socket, so the
// loop's socket service was made first and is shut down after this one.
class IdleConnections : public asio::execution_context::service {
 public:
  using key_type = IdleConnections;
  static asio::execution_context::id id;

  explicit IdleConnections(asio::execution_context& owner) : service(owner) {}

  // The connection idle the shortest time to the server of this generation; those to an earlier
  // one close, and so do those idle longer than the route's limit, as the driver closes its own
  // when it next takes them.
  std::shared_ptr<Connection> take(const LoopRoute& route) {
    const auto entry = idle_.find(route.id);
    if (entry == idle_.end()) return nullptr;
    const std::uint64_t generation = route.generation();
    const Clock::time_point now = Clock::now();
    while (!entry->second.empty()) {
      std::shared_ptr<Connection> connection = std::move(entry->second.back());
      entry->second.pop_back();
      if (route.idle_limit.count() > 0 && now - connection->idle_since > route.idle_limit) {
        // The others have been idle longer still.
        entry->second.clear();
        return nullptr;
      }
      if (connection->generation == generation) return connection;
    }
    return nullptr;
  }

  void keep(std::shared_ptr<Connection> connection) {
    const std::uint64_t route = connection->route->id;
    connection->idle_since = Clock::now();
    idle_[route].push_back(std::move(connection));
  }

  // Closes the route's idle connections, after one of them failed: the others may be as stale.
  void forget(std::uint64_t route) { idle_.erase(route); }

 private:
  void shutdown() override { idle_.clear(); }

  std::unordered_map<std::uint64_t, std::vector<std::shared_ptr<Connection>>> idle_;
};

asio::execution_context::id IdleConnections::id;

// Closes the connection's socket, which ends the operation in progress, when `until` passes
// before the current exchange ends.
class TimeLimit {
 public:
  TimeLimit(const asio::any_io_executor& executor, const std::shared_ptr<Connection>& connection,
            std::optional<async::Deadline> until)
      : timer_(executor) {
    if (!until) return;
    timer_.expires_at(*until);
    timer_.async_wait([connection, exchange = connection->exchanges](error_code ec) {
      if (ec || connection->exchanges != exchange) return;
      error_code ignored;
      connection->socket.close(ignored);
    });
  }

 private:
  asio::steady_timer timer_;
};

std::optional<async::Deadline> earlier(std::optional<async::Deadline> deadline,
                                       std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return deadline;
  const async::Deadline own = Clock::now() + limit;
  return deadline ? std::min(*deadline, own) : own;
}

// Sends the command and reads its whole reply into the connection's buffer; nothing on any
// failure of the transport or the framing.
asio::awaitable<std::optional<std::span<const std::uint8_t>>> exchange(
    Connection& connection, std::span<const std::uint8_t> command) {
  const auto request = static_cast<std::int32_t>(connection.next_request++ & 0x7fffffffU);
  const std::vector<std::uint8_t> message = wire::encode_command(request, command);
  // Started before the write, so that a write that fails leaves nothing of this reply arrived.
  ReplyBuffer& buffer = connection.buffer;
  buffer.start(connection.largest_message);
  error_code wrote;
  if (connection.tls) {
    const asio::const_buffer whole = asio::buffer(message);
    const auto [failed, written] = co_await asio::async_write(*connection.tls, whole, kTuple);
    wrote = failed;
  } else {
    // Only what the socket does not take at once waits.
    const std::size_t sent = async::write_now(connection.socket, asio::buffer(message), wrote);
    if (!wrote && sent < message.size()) {
      const asio::const_buffer rest = asio::buffer(message) + sent;
      const auto [failed, written] = co_await asio::async_write(connection.socket, rest, kTuple);
      wrote = failed;
    }
  }
  if (wrote) co_return std::nullopt;

  while (true) {
    const std::span<std::uint8_t> free = buffer.space();
    const asio::mutable_buffer space = asio::buffer(free.data(), free.size());
    error_code failed;
    std::size_t read = 0;
    if (connection.tls) {
      std::tie(failed, read) = co_await connection.tls->async_read_some(space, kTuple);
    } else {
      std::tie(failed, read) = co_await connection.socket.async_read_some(space, kTuple);
    }
    if (failed) co_return std::nullopt;
    const Result<bool> complete = buffer.received(read);
    if (!complete) co_return std::nullopt;
    if (*complete) break;
  }
  const Result<std::span<const std::uint8_t>> document =
      wire::reply_document(buffer.message(), request);
  if (!document) co_return std::nullopt;
  co_return *document;
}

// The command is the caller's named vector, which outlives the exchange (CONTRIBUTING.md,
// "Arguments of awaited calls").
asio::awaitable<std::optional<std::span<const std::uint8_t>>> timed_exchange(
    const asio::any_io_executor& executor, const std::shared_ptr<Connection>& connection,
    const std::vector<std::uint8_t>& command, std::optional<async::Deadline> until) {
  const TimeLimit limit(executor, connection, until);
  const std::span<const std::uint8_t> bytes(command);
  std::optional<std::span<const std::uint8_t>> reply = co_await exchange(*connection, bytes);
  ++connection->exchanges;
  co_return reply;
}

// The documents below are built and read in plain functions: bson_t asks for an alignment that
// coroutine frames do not give, so no coroutine holds one.
std::vector<std::uint8_t> bytes_of(const bson_t& document) {
  const std::uint8_t* data = bson_get_data(&document);
  return {data, data + document.len};
}

void append_text(bson_t* document, const char* key, std::string_view value) {
  bson_append_utf8(document, key, -1, value.data(), static_cast<int>(value.size()));
}

void append_payload(bson_t* document, std::string_view payload) {
  bson_append_binary(document, "payload", -1, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const std::uint8_t*>(payload.data()),
                     static_cast<std::uint32_t>(payload.size()));
}

// The handshake, naming the client as the driver does; where the string leaves the mechanism
// open, it asks which ones the user has.
std::vector<std::uint8_t> hello_command(const LoopRoute& route) {
  bson_t hello;
  bson_init(&hello);
  BSON_APPEND_INT32(&hello, "hello", 1);
  BSON_APPEND_DOCUMENT(&hello, "client", route.client_metadata.get());
  if (route.credentials && route.credentials->negotiate) {
    append_text(&hello, "saslSupportedMechs",
                route.credentials->source + "." + route.credentials->username);
  }
  BSON_APPEND_UTF8(&hello, "$db", "admin");
  std::vector<std::uint8_t> bytes = bytes_of(hello);
  bson_destroy(&hello);
  return bytes;
}

std::vector<std::uint8_t> sasl_start_command(const LoopCredentials& credentials,
                                             std::string_view payload) {
  bson_t command;
  bson_t options;
  bson_init(&command);
  BSON_APPEND_INT32(&command, "saslStart", 1);
  append_text(&command, "mechanism", kScramSha256);
  append_payload(&command, payload);
  BSON_APPEND_INT32(&command, "autoAuthorize", 1);
  // Servers that know the option end the conversation with the server's signature.
  BSON_APPEND_DOCUMENT_BEGIN(&command, "options", &options);
  BSON_APPEND_BOOL(&options, "skipEmptyExchange", true);
  bson_append_document_end(&command, &options);
  append_text(&command, "$db", credentials.source);
  std::vector<std::uint8_t> bytes = bytes_of(command);
  bson_destroy(&command);
  return bytes;
}

std::vector<std::uint8_t> sasl_continue_command(const LoopCredentials& credentials,
                                                std::int32_t conversation,
                                                std::string_view payload) {
  bson_t command;
  bson_init(&command);
  BSON_APPEND_INT32(&command, "saslContinue", 1);
  BSON_APPEND_INT32(&command, "conversationId", conversation);
  append_payload(&command, payload);
  append_text(&command, "$db", credentials.source);
  std::vector<std::uint8_t> bytes = bytes_of(command);
  bson_destroy(&command);
  return bytes;
}

std::vector<std::uint8_t> find_command(const std::string& database, const std::string& collection,
                                       const Document& filter, const std::string& read_concern) {
  bson_t command;
  bson_init(&command);
  append_text(&command, "find", collection);
  BSON_APPEND_DOCUMENT(&command, "filter", filter.get());
  BSON_APPEND_INT64(&command, "limit", 1);
  BSON_APPEND_BOOL(&command, "singleBatch", true);
  if (!read_concern.empty()) {
    bson_t concern;
    BSON_APPEND_DOCUMENT_BEGIN(&command, "readConcern", &concern);
    append_text(&concern, "level", read_concern);
    bson_append_document_end(&command, &concern);
  }
  append_text(&command, "$db", database);
  std::vector<std::uint8_t> bytes = bytes_of(command);
  bson_destroy(&command);
  return bytes;
}

// The keys of the route's password for the challenge: kept ones, or derived on the driver's
// threads, since thousands of rounds of HMAC would hold up every request of the loop.
asio::awaitable<std::optional<scram::Keys>> keys_for(const std::shared_ptr<LoopRoute>& route,
                                                     scram::Challenge challenge,
                                                     std::optional<async::Deadline> until) {
  if (std::optional<scram::Keys> kept = route->keys(challenge.salt, challenge.iterations)) {
    co_return kept;
  }
  auto derive = [password = route->credentials->password,
                 challenge = std::move(challenge)]() -> std::optional<scram::Keys> {
    Result<scram::Keys> keys = scram::derive_keys(password, challenge.salt, challenge.iterations);
    if (!keys) return std::nullopt;
    return std::move(keys).value();
  };
  std::optional<std::optional<scram::Keys>> derived =
      co_await async::run_blocking(operation_pool(), std::move(derive), until);
  if (!derived || !*derived) co_return std::nullopt;
  route->keep_keys(**derived);
  co_return *derived;
}

// A SCRAM-SHA-256 conversation on the new connection; false when the server refused it, its
// signature did not match, or the exchange failed.
asio::awaitable<bool> authenticate(const asio::any_io_executor& executor,
                                   const std::shared_ptr<Connection>& connection,
                                   std::optional<async::Deadline> until) {
  const LoopCredentials& credentials = *connection->route->credentials;
  Result<std::string> nonce = scram::new_nonce();
  if (!nonce) co_return false;
  scram::Conversation conversation(credentials.username, std::move(nonce).value());

  const std::vector<std::uint8_t> start =
      sasl_start_command(credentials, conversation.client_first());
  std::optional<std::span<const std::uint8_t>> reply =
      co_await timed_exchange(executor, connection, start, until);
  std::optional<SaslStep> step = reply ? read_sasl_step(*reply) : std::nullopt;
  if (!step || step->done) co_return false;
  Result<scram::Challenge> read = conversation.read_server_first(step->payload);
  if (!read) co_return false;
  // Named (CONTRIBUTING.md, "Arguments of awaited calls").
  scram::Challenge challenge = std::move(read).value();
  const std::optional<scram::Keys> keys =
      co_await keys_for(connection->route, std::move(challenge), until);
  if (!keys) co_return false;

  const Result<std::string> client_final = conversation.client_final(*keys);
  if (!client_final) co_return false;
  const std::vector<std::uint8_t> proof =
      sasl_continue_command(credentials, step->conversation, *client_final);
  reply = co_await timed_exchange(executor, connection, proof, until);
  step = reply ? read_sasl_step(*reply) : std::nullopt;
  if (!step || !conversation.check_server_final(step->payload)) co_return false;
  if (step->done) co_return true;
  // A server that does not skip it waits for one more, empty, step before it is done.
  const std::vector<std::uint8_t> last = sasl_continue_command(credentials, step->conversation, "");
  reply = co_await timed_exchange(executor, connection, last, until);
  step = reply ? read_sasl_step(*reply) : std::nullopt;
  co_return step && step->done;
}

// Before the handshake: the host's name for the server to pick its certificate by (an address
// is not sent), and, where revocation is checked, the request for a stapled status.
void prepare_tls(SSL* ssl, const std::string& host, const LoopTls& tls) {
  error_code not_an_address;
  asio::ip::make_address(host, not_an_address);
  if (not_an_address) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (tls.check_revocation) SSL_set_tlsext_status_type(ssl, TLSEXT_STATUSTYPE_ocsp);
}

// After the handshake, as the driver checks it: the certificate names the host (a name, or an
// address) where the string leaves that check on, and is not revoked (revocation.hpp).
bool tls_accepted(SSL* ssl, const std::string& host, const LoopTls& tls) {
  X509* certificate = SSL_get0_peer_certificate(ssl);
  if (tls.check_host) {
    error_code not_an_address;
    asio::ip::make_address(host, not_an_address);
    const bool named =
        certificate != nullptr &&
        (not_an_address ? X509_check_host(certificate, host.data(), host.size(), 0, nullptr)
                        : X509_check_ip_asc(certificate, host.c_str(), 0)) == 1;
    if (!named) return false;
  }
  if (tls.check_revocation) return revocation_of(ssl, tls.ask_responder) == Revocation::kAccepted;
  return true;
}

// TCP keepalive with the times the driver gives its own sockets: the first probe after two
// minutes without traffic, then one every ten seconds, and nine unanswered ones close the
// connection, so that one a firewall dropped while idle does not wait for the next find.
void keep_alive(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  for (const auto& [option, value] :
       {std::pair{TCP_KEEPIDLE, 120}, std::pair{TCP_KEEPINTVL, 10}, std::pair{TCP_KEEPCNT, 9}}) {
    ::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value);
  }
}

// The TLS handshake on the connected socket, within the time limit.
asio::awaitable<bool> secure(const asio::any_io_executor& executor,
                             const std::shared_ptr<Connection>& connection,
                             const LoopServer& server, std::optional<async::Deadline> until) {
  LoopTls& tls = *connection->route->tls;
  connection->tls.emplace(connection->socket, tls.context);
  prepare_tls(connection->tls->native_handle(), server.host, tls);
  {
    const TimeLimit limit(executor, connection, until);
    const auto [failed] =
        co_await connection->tls->async_handshake(asio::ssl::stream_base::client, kTuple);
    ++connection->exchanges;
    if (failed) co_return false;
  }
  co_return tls_accepted(connection->tls->native_handle(), server.host, tls);
}

// The server the route's connections go to: the one selected, or, when none is, the one the
// driver selects now on its threads. Null when the driver selects none before the deadline.
asio::awaitable<std::shared_ptr<const LoopServer>> server_of(
    const std::shared_ptr<LoopRoute>& route, std::optional<async::Deadline> deadline) {
  if (std::shared_ptr<const LoopServer> selected = route->server()) co_return selected;
  const std::uint64_t generation = route->generation();
  auto select = [route] { return route->select_server(); };
  std::optional<Result<LoopServer>> selected =
      co_await async::run_blocking(operation_pool(), std::move(select), deadline);
  if (!selected || !*selected) co_return nullptr;
  LoopServer chosen = std::move(*selected).value();
  chosen.generation = generation;
  auto server = std::make_shared<const LoopServer>(std::move(chosen));
  route->choose(server);
  co_return server;
}

// A connection to the selected server, secured where the string asks for TLS, that answered the
// handshake as one that serves the finds, authenticated where the string has credentials; null
// otherwise. A server that refused the connection, its TLS, its handshake or the
// authentication before the time limit makes the route rest.
asio::awaitable<std::shared_ptr<Connection>> open(const asio::any_io_executor& executor,
                                                  const std::shared_ptr<LoopRoute>& route,
                                                  std::optional<async::Deadline> deadline) {
  // Counted in the route's open connections from here on, whatever happens below.
  auto connection = std::make_shared<Connection>(executor, route);
  const std::shared_ptr<const LoopServer> server = co_await server_of(route, deadline);
  if (!server) co_return nullptr;
  connection->generation = server->generation;
  const std::optional<async::Deadline> until = earlier(deadline, route->connect_limit);
  const auto refused = [&] {
    if (!until || Clock::now() < *until) route->rest(server->generation);
    return nullptr;
  };
  {
    const TimeLimit limit(executor, connection, until);
    const auto [failed, endpoint] =
        co_await asio::async_connect(connection->socket, server->endpoints, kTuple);
    ++connection->exchanges;
    if (failed) co_return refused();
  }
  error_code ignored;
  connection->socket.set_option(tcp::no_delay(true), ignored);
  keep_alive(connection->socket);
  if (route->tls) {
    const bool secured = co_await secure(executor, connection, *server, until);
    if (!secured) co_return refused();
  } else {
    // Commands are first written without waiting (see exchange).
    error_code failed;
    connection->socket.non_blocking(true, failed);
    if (failed) co_return nullptr;
  }

  const std::vector<std::uint8_t> hello = hello_command(*route);
  const std::optional<std::span<const std::uint8_t>> reply =
      co_await timed_exchange(executor, connection, hello, until);
  if (!reply) co_return refused();
  const HelloReply answered = read_hello_reply(*reply, route->replica_set,
                                               route->credentials && route->credentials->negotiate);
  if (!answered.serves_finds) co_return refused();
  connection->largest_message = answered.largest_message;
  if (route->credentials) {
    const bool authenticated = co_await authenticate(executor, connection, until);
    if (!authenticated) co_return refused();
  }
  co_return connection;
}

// A new connection within the route's share of the connection budget; null when the share is
// used up, the route rests, or the connection could not be opened.
asio::awaitable<std::shared_ptr<Connection>> open_within_budget(
    const asio::any_io_executor& executor, const std::shared_ptr<LoopRoute>& route,
    std::optional<async::Deadline> deadline) {
  if (route->resting()) co_return nullptr;
  if (route->open.fetch_add(1) >= route->limit) {
    route->open.fetch_sub(1);
    co_return nullptr;
  }
  co_return co_await open(executor, route, deadline);
}

}  // namespace

asio::awaitable<std::optional<Outcome<Document>>> find_first_on_loop(
    std::shared_ptr<LoopRoute> route, const std::string& database, const std::string& collection,
    const Document& filter, std::optional<async::Deadline> deadline) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::execution_context& loop = asio::query(executor, asio::execution::context);
  std::shared_ptr<Connection> connection;
  if (asio::has_service<IdleConnections>(loop)) {
    connection = asio::use_service<IdleConnections>(loop).take(*route);
  }
  // A connection that was idle may have been dropped meanwhile (by the server, or a firewall
  // that forgot it): when it fails before any byte of the reply, the find goes once more, on a
  // new connection.
  bool may_retry = connection != nullptr;
  if (!connection) connection = co_await open_within_budget(executor, route, deadline);

  const std::vector<std::uint8_t> command =
      find_command(database, collection, filter, route->read_concern);
  std::optional<std::span<const std::uint8_t>> reply;
  while (connection) {
    const std::optional<async::Deadline> until = earlier(deadline, route->socket_limit);
    reply = co_await timed_exchange(executor, connection, command, until);
    if (reply) break;
    if (deadline && Clock::now() >= *deadline) co_return Outcome<Document>(deadline_failure());
    if (asio::has_service<IdleConnections>(loop)) {
      asio::use_service<IdleConnections>(loop).forget(route->id);
    }
    if (!may_retry || !connection->buffer.nothing_arrived()) {
      route->forget_server(connection->generation);
      co_return std::nullopt;
    }
    may_retry = false;
    // The dead one gives its place in the budget back before the new one takes one.
    connection = nullptr;
    connection = co_await open_within_budget(executor, route, deadline);
  }
  if (!connection) {
    if (deadline && Clock::now() >= *deadline) co_return Outcome<Document>(deadline_failure());
    co_return std::nullopt;
  }
  FindReply answer = read_find_reply(*reply);
  connection->buffer.release();
  if (answer.server_changed) {
    asio::use_service<IdleConnections>(loop).forget(route->id);
    route->rest(connection->generation);
    co_return std::nullopt;
  }
  asio::use_service<IdleConnections>(loop).keep(std::move(connection));
  co_return std::move(answer.found);
}

}  // namespace lib::mongo::detail
