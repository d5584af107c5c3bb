#include "lib/mongo/loop_find.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <span>
#include <unordered_map>
#include <utility>

#include "lib/async/write_now.hpp"
#include "lib/mongo/wire.hpp"

namespace lib::mongo::detail {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What one read asks for: a find's reply of one small document fits in one.
constexpr std::size_t kReadSize = 16 * 1024;
// The first wire version with OP_MSG.
constexpr std::int32_t kOpMsgWireVersion = 6;
// The driver's own default pool size.
constexpr std::int32_t kDefaultPoolSize = 100;

std::atomic<std::uint64_t> next_route_id = 1;

struct Connection {
  Connection(const asio::any_io_executor& executor, std::shared_ptr<LoopRoute> owner)
      : socket(executor), route(std::move(owner)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { route->open.fetch_sub(1); }

  tcp::socket socket;
  std::shared_ptr<LoopRoute> route;
  std::vector<std::uint8_t> buffer;
  std::uint32_t next_request = 1;
  // Exchanges ended, so that a time limit firing after its own exchange leaves the socket alone.
  std::uint64_t exchanges = 0;
};

// The idle connections of one loop, per route. Only the loop's own thread touches them, and they
// close with the loop. The service is only made for a loop that already has a socket, so the
// loop's socket service was made first and is shut down after this one.
class IdleConnections : public asio::execution_context::service {
 public:
  using key_type = IdleConnections;
  static asio::execution_context::id id;

  explicit IdleConnections(asio::execution_context& owner) : service(owner) {}

  std::shared_ptr<Connection> take(std::uint64_t route) {
    const auto entry = idle_.find(route);
    if (entry == idle_.end() || entry->second.empty()) return nullptr;
    std::shared_ptr<Connection> connection = std::move(entry->second.back());
    entry->second.pop_back();
    return connection;
  }

  void keep(std::shared_ptr<Connection> connection) {
    const std::uint64_t route = connection->route->id;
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
  // Only what the socket does not take at once waits.
  error_code wrote;
  const std::size_t sent = async::write_now(connection.socket, asio::buffer(message), wrote);
  if (!wrote && sent < message.size()) {
    const asio::const_buffer rest = asio::buffer(message) + sent;
    const auto [failed, written] = co_await asio::async_write(connection.socket, rest, kTuple);
    wrote = failed;
  }
  if (wrote) co_return std::nullopt;

  std::vector<std::uint8_t>& buffer = connection.buffer;
  if (buffer.size() < kReadSize) buffer.resize(kReadSize);
  std::size_t have = 0;
  std::size_t need = wire::kHeaderSize;
  bool sized = false;
  while (have < need) {
    const asio::mutable_buffer space = asio::buffer(buffer.data() + have, buffer.size() - have);
    const auto [failed, read] = co_await connection.socket.async_read_some(space, kTuple);
    if (failed) co_return std::nullopt;
    have += read;
    if (!sized && have >= wire::kHeaderSize) {
      const Result<std::size_t> length = wire::message_length({buffer.data(), have});
      if (!length) co_return std::nullopt;
      need = *length;
      sized = true;
      if (buffer.size() < need) buffer.resize(need);
    }
  }
  // One request at a time: anything past the reply is not the server speaking this protocol.
  if (have != need) co_return std::nullopt;
  const Result<std::span<const std::uint8_t>> document =
      wire::reply_document({buffer.data(), have}, request);
  if (!document) co_return std::nullopt;
  co_return *document;
}

asio::awaitable<std::optional<std::span<const std::uint8_t>>> timed_exchange(
    const asio::any_io_executor& executor, const std::shared_ptr<Connection>& connection,
    std::span<const std::uint8_t> command, std::optional<async::Deadline> until) {
  const TimeLimit limit(executor, connection, until);
  std::optional<std::span<const std::uint8_t>> reply = co_await exchange(*connection, command);
  ++connection->exchanges;
  co_return reply;
}

// The bytes of a document built on the stack: bson_t asks for an alignment that coroutine
// frames do not give, so no coroutine holds one.
std::vector<std::uint8_t> bytes_of(const bson_t& document) {
  const std::uint8_t* data = bson_get_data(&document);
  return {data, data + document.len};
}

std::vector<std::uint8_t> hello_command() {
  bson_t hello;
  bson_init(&hello);
  BSON_APPEND_INT32(&hello, "hello", 1);
  BSON_APPEND_UTF8(&hello, "$db", "admin");
  std::vector<std::uint8_t> bytes = bytes_of(hello);
  bson_destroy(&hello);
  return bytes;
}

std::vector<std::uint8_t> find_command(const std::string& database, const std::string& collection,
                                       const Document& filter) {
  bson_t command;
  bson_init(&command);
  bson_append_utf8(&command, "find", 4, collection.data(), static_cast<int>(collection.size()));
  BSON_APPEND_DOCUMENT(&command, "filter", filter.get());
  BSON_APPEND_INT64(&command, "limit", 1);
  BSON_APPEND_BOOL(&command, "singleBatch", true);
  bson_append_utf8(&command, "$db", 3, database.data(), static_cast<int>(database.size()));
  std::vector<std::uint8_t> bytes = bytes_of(command);
  bson_destroy(&command);
  return bytes;
}

bool command_succeeded(const bson_t& reply) {
  bson_iter_t iter;
  return bson_iter_init_find(&iter, &reply, "ok") && bson_iter_as_bool(&iter);
}

// A server that takes every find itself: answers OP_MSG, is no replica-set member and takes
// writes (a standalone server or a router).
bool serves_finds_alone(std::span<const std::uint8_t> reply) {
  bson_t hello;
  if (!bson_init_static(&hello, reply.data(), reply.size()) || !command_succeeded(hello)) {
    return false;
  }
  bson_iter_t iter;
  if (bson_iter_init_find(&iter, &hello, "setName")) return false;
  if (!bson_iter_init_find(&iter, &hello, "maxWireVersion") ||
      bson_iter_as_int64(&iter) < kOpMsgWireVersion) {
    return false;
  }
  return bson_iter_init_find(&iter, &hello, "isWritablePrimary") && bson_iter_as_bool(&iter);
}

// A connection whose server answered the handshake as one that serves finds alone; null when
// it cannot be opened in time or the server is another kind, which makes the route unusable.
asio::awaitable<std::shared_ptr<Connection>> open(const asio::any_io_executor& executor,
                                                  const std::shared_ptr<LoopRoute>& route,
                                                  std::optional<async::Deadline> deadline) {
  auto connection = std::make_shared<Connection>(executor, route);
  const std::optional<async::Deadline> until = earlier(deadline, route->connect_limit);
  {
    const TimeLimit limit(executor, connection, until);
    const auto [refused, endpoint] =
        co_await asio::async_connect(connection->socket, route->endpoints, kTuple);
    ++connection->exchanges;
    if (refused) co_return nullptr;
  }
  error_code ignored;
  connection->socket.set_option(tcp::no_delay(true), ignored);
  // Commands are first written without waiting (see exchange).
  error_code failed;
  connection->socket.non_blocking(true, failed);
  if (failed) co_return nullptr;

  const std::vector<std::uint8_t> hello = hello_command();
  const std::optional<std::span<const std::uint8_t>> reply =
      co_await timed_exchange(executor, connection, hello, until);
  if (!reply) co_return nullptr;
  if (!serves_finds_alone(*reply)) {
    route->usable = false;
    co_return nullptr;
  }
  co_return connection;
}

// The answer of a find's reply: its first document or no match. Nothing when the server refused
// the command (the driver then says how) or the reply is not a find's.
std::optional<Outcome<Document>> first_of_batch(std::span<const std::uint8_t> bytes) {
  bson_t reply;
  if (!bson_init_static(&reply, bytes.data(), bytes.size()) || !command_succeeded(reply)) {
    return std::nullopt;
  }
  bson_iter_t iter;
  bson_iter_t cursor;
  if (!bson_iter_init_find(&iter, &reply, "cursor") || !BSON_ITER_HOLDS_DOCUMENT(&iter) ||
      !bson_iter_recurse(&iter, &cursor) || !bson_iter_find(&cursor, "firstBatch") ||
      !BSON_ITER_HOLDS_ARRAY(&cursor)) {
    return std::nullopt;
  }
  bson_iter_t batch;
  if (!bson_iter_recurse(&cursor, &batch)) return std::nullopt;
  if (!bson_iter_next(&batch)) return Outcome<Document>(not_found_failure());
  if (!BSON_ITER_HOLDS_DOCUMENT(&batch)) return std::nullopt;
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&batch, &length, &data);
  bson_t* copy = bson_new_from_data(data, length);
  if (copy == nullptr) return std::nullopt;
  return Outcome<Document>(Document(copy));
}

}  // namespace

std::shared_ptr<LoopRoute> loop_route(const mongoc_uri_t* uri) {
  const mongoc_host_list_t* hosts = mongoc_uri_get_hosts(uri);
  if (hosts == nullptr || hosts->next != nullptr || hosts->family == AF_UNIX) return nullptr;
  if (mongoc_uri_get_srv_hostname(uri) != nullptr || mongoc_uri_get_tls(uri) ||
      mongoc_uri_get_username(uri) != nullptr || mongoc_uri_get_auth_mechanism(uri) != nullptr ||
      mongoc_uri_get_replica_set(uri) != nullptr ||
      mongoc_uri_get_option_as_bool(uri, MONGOC_URI_LOADBALANCED, false)) {
    return nullptr;
  }
  if (const bson_t* compressors = mongoc_uri_get_compressors(uri);
      compressors != nullptr && !bson_empty(compressors)) {
    return nullptr;
  }
  if (const mongoc_read_prefs_t* prefs = mongoc_uri_get_read_prefs_t(uri);
      prefs != nullptr && mongoc_read_prefs_get_mode(prefs) != MONGOC_READ_PRIMARY) {
    return nullptr;
  }
  if (const mongoc_read_concern_t* concern = mongoc_uri_get_read_concern(uri);
      concern != nullptr && mongoc_read_concern_get_level(concern) != nullptr) {
    return nullptr;
  }

  asio::io_context context;
  tcp::resolver resolver(context);
  error_code failed;
  const auto results = resolver.resolve(hosts->host, std::to_string(hosts->port),
                                        tcp::resolver::numeric_service, failed);
  if (failed || results.empty()) return nullptr;

  auto route = std::make_shared<LoopRoute>();
  for (const auto& entry : results) route->endpoints.push_back(entry.endpoint());
  std::int32_t connect_ms = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS,
                                                           MONGOC_DEFAULT_CONNECTTIMEOUTMS);
  if (connect_ms <= 0) connect_ms = MONGOC_DEFAULT_CONNECTTIMEOUTMS;
  route->connect_limit = std::chrono::milliseconds(connect_ms);
  route->socket_limit = std::chrono::milliseconds(mongoc_uri_get_option_as_int32(
      uri, MONGOC_URI_SOCKETTIMEOUTMS, MONGOC_DEFAULT_SOCKETTIMEOUTMS));
  route->limit = static_cast<std::size_t>(std::max<std::int32_t>(
      1, mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, kDefaultPoolSize)));
  route->id = next_route_id.fetch_add(1);
  return route;
}

asio::awaitable<std::optional<Outcome<Document>>> find_first_on_loop(
    std::shared_ptr<LoopRoute> route, const std::string& database, const std::string& collection,
    const Document& filter, std::optional<async::Deadline> deadline) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::execution_context& loop = asio::query(executor, asio::execution::context);
  std::shared_ptr<Connection> connection;
  if (asio::has_service<IdleConnections>(loop)) {
    connection = asio::use_service<IdleConnections>(loop).take(route->id);
  }
  if (!connection) {
    if (route->open.fetch_add(1) >= route->limit) {
      route->open.fetch_sub(1);
      co_return std::nullopt;
    }
    connection = co_await open(executor, route, deadline);
    if (!connection) {
      if (deadline && Clock::now() >= *deadline) co_return Outcome<Document>(deadline_failure());
      co_return std::nullopt;
    }
  }

  const std::vector<std::uint8_t> command = find_command(database, collection, filter);
  const std::optional<async::Deadline> until = earlier(deadline, route->socket_limit);
  const std::optional<std::span<const std::uint8_t>> reply =
      co_await timed_exchange(executor, connection, command, until);
  if (!reply) {
    if (deadline && Clock::now() >= *deadline) co_return Outcome<Document>(deadline_failure());
    if (asio::has_service<IdleConnections>(loop)) {
      asio::use_service<IdleConnections>(loop).forget(route->id);
    }
    co_return std::nullopt;
  }
  std::optional<Outcome<Document>> found = first_of_batch(*reply);
  asio::use_service<IdleConnections>(loop).keep(std::move(connection));
  co_return found;
}

}  // namespace lib::mongo::detail
