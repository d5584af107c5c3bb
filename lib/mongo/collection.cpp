#include "lib/mongo/collection.hpp"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <utility>

#include "lib/core/cpus.hpp"
#include "lib/mongo/state.hpp"

namespace lib::mongo {

namespace {

struct CollectionDeleter {
  void operator()(mongoc_collection_t* collection) const { mongoc_collection_destroy(collection); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* cursor) const { mongoc_cursor_destroy(cursor); }
};

using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// Where a blocking operation runs: one pooled connection and the collection on it.
struct Target {
  detail::Lease lease;
  CollectionPtr collection;
};

Result<Target> open(const std::shared_ptr<detail::ClientState>& state, const std::string& database,
                    const std::string& name) {
  Result<detail::Lease> lease = detail::lease(state);
  if (!lease) return lease.error();
  CollectionPtr collection(
      mongoc_client_get_collection(lease->client(), database.c_str(), name.c_str()));
  return Target{std::move(lease).value(), std::move(collection)};
}

// Runs a query for at most one document; the cursor's first step sends it.
CursorPtr find_first(mongoc_collection_t* collection, const Document& filter) {
  bson_t* opts = BCON_NEW("limit", BCON_INT64(1), "singleBatch", BCON_BOOL(true));
  CursorPtr cursor(mongoc_collection_find_with_opts(collection, filter.get(), opts, nullptr));
  bson_destroy(opts);
  return cursor;
}

Result<Document> find_one_now(const Target& target, const Document& filter) {
  CursorPtr cursor = find_first(target.collection.get(), filter);
  const bson_t* found = nullptr;
  if (mongoc_cursor_next(cursor.get(), &found)) return Document(bson_copy(found));
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return Error{error.message};
  return Error{std::string(kNoDocuments)};
}

// With at most one document asked for, the reply that carries the query's outcome also
// carries the first document, so a failed first step means the query could not be run.
Result<bool> exists_now(const Target& target, const Document& filter) {
  CursorPtr cursor = find_first(target.collection.get(), filter);
  const bson_t* found = nullptr;
  if (mongoc_cursor_next(cursor.get(), &found)) return true;
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return Error{error.message};
  return false;
}

Status insert_one_now(const Target& target, const Document& document) {
  // The new identifier goes first, as the server itself would place it, rather than wherever
  // a driver version chooses to add it.
  Document with_id;
  const bson_t* to_insert = document.get();
  if (!bson_has_field(document.get(), "_id")) {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(with_id.get(), "_id", &oid);
    bson_concat(with_id.get(), document.get());
    to_insert = with_id.get();
  }
  bson_error_t error;
  if (!mongoc_collection_insert_one(target.collection.get(), to_insert, nullptr, nullptr, &error)) {
    return Error{error.message};
  }
  return {};
}

std::int64_t count_in(const bson_t* reply, const char* key) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, reply, key)) return 0;
  return bson_iter_as_int64(&iter);
}

Result<UpdateCounts> update_one_now(const Target& target, const Document& filter,
                                    const Document& update) {
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_update_one(target.collection.get(), filter.get(), update.get(),
                                               nullptr, &reply, &error);
  const UpdateCounts counts{count_in(&reply, "matchedCount"), count_in(&reply, "modifiedCount")};
  bson_destroy(&reply);
  if (!ok) return Error{error.message};
  return counts;
}

// The threads of the driver's calls. They mostly wait on the network, so there are more of them
// than CPUs; the number is fixed so that load never grows the thread count, and it stays below
// the driver's default of 100 pooled connections, which a thread would otherwise wait for.
boost::asio::thread_pool& operation_pool() {
  static boost::asio::thread_pool pool(std::clamp(4 * usable_cpus(), 16u, 64u));
  return pool;
}

// Awaits a blocking job; a passed deadline drops its late result. The job is a named value
// because GCC 12 destroys temporaries of co_await'ed calls twice.
template <class R, class F>
boost::asio::awaitable<R> run(F job, std::optional<async::Deadline> deadline) {
  std::optional<R> outcome =
      co_await async::run_blocking(operation_pool(), std::move(job), deadline);
  if (!outcome) co_return Error{std::string(kDeadlineExceeded)};
  co_return std::move(*outcome);
}

// Not a coroutine itself: everything the operation needs is copied before this returns, so the
// awaitable does not depend on the handle that created it.
template <class R, class F>
boost::asio::awaitable<R> on_collection(const std::shared_ptr<detail::ClientState>& state,
                                        const std::string& database, const std::string& name,
                                        F operation, std::optional<async::Deadline> deadline) {
  auto job = [state, database, name, operation = std::move(operation)]() -> R {
    Result<Target> target = open(state, database, name);
    if (!target) return target.error();
    return operation(*target);
  };
  return run<R>(std::move(job), deadline);
}

}  // namespace

Collection::Collection(std::shared_ptr<detail::ClientState> state, std::string database,
                       std::string name)
    : state_(std::move(state)), database_(std::move(database)), name_(std::move(name)) {}

boost::asio::awaitable<Result<Document>> Collection::find_one(
    Document filter, std::optional<async::Deadline> deadline) const {
  return on_collection<Result<Document>>(
      state_, database_, name_,
      [filter = std::move(filter)](const Target& target) { return find_one_now(target, filter); },
      deadline);
}

boost::asio::awaitable<Result<bool>> Collection::exists(
    Document filter, std::optional<async::Deadline> deadline) const {
  return on_collection<Result<bool>>(
      state_, database_, name_,
      [filter = std::move(filter)](const Target& target) { return exists_now(target, filter); },
      deadline);
}

boost::asio::awaitable<Status> Collection::insert_one(
    Document document, std::optional<async::Deadline> deadline) const {
  return on_collection<Status>(
      state_, database_, name_,
      [document = std::move(document)](const Target& target) {
        return insert_one_now(target, document);
      },
      deadline);
}

boost::asio::awaitable<Result<UpdateCounts>> Collection::update_one(
    Document filter, Document update, std::optional<async::Deadline> deadline) const {
  return on_collection<Result<UpdateCounts>>(
      state_, database_, name_,
      [filter = std::move(filter), update = std::move(update)](const Target& target) {
        return update_one_now(target, filter, update);
      },
      deadline);
}

}  // namespace lib::mongo
