#include "lib/mongo/collection.hpp"

#include <mongoc/mongoc.h>

#include <chrono>
#include <utility>

#include "lib/mongo/handles.hpp"
#include "lib/mongo/loop_find.hpp"
#include "lib/mongo/operation_pool.hpp"
#include "lib/mongo/state.hpp"

namespace lib::mongo {

namespace {

using detail::CollectionPtr;
using detail::CursorPtr;

// Where a blocking operation runs: one pooled connection and the collection on it.
struct Target {
  detail::Lease lease;
  CollectionPtr collection;
};

Outcome<Target> open(const std::shared_ptr<detail::ClientState>& state, const std::string& database,
                     const std::string& name) {
  Outcome<detail::Lease> lease = detail::lease(state);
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

// With at most one document asked for, the reply that carries the query's outcome also
// carries the first document, so a failed first step means the query could not be run.
Outcome<Document> first_of(mongoc_cursor_t* cursor) {
  const bson_t* found = nullptr;
  if (mongoc_cursor_next(cursor, &found)) return Document(bson_copy(found));
  bson_error_t error;
  if (mongoc_cursor_error(cursor, &error)) return driver_failure(error);
  return not_found_failure();
}

Outcome<Document> as_document(Outcome<Document> found) { return found; }

Outcome<bool> as_existence(Outcome<Document> found) {
  if (found) return true;
  if (found.error().not_found()) return false;
  return found.error();
}

Outcome<void> insert_one_now(const Target& target, const Document& document) {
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
    return driver_failure(error);
  }
  return {};
}

std::int64_t count_in(const bson_t* reply, const char* key) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, reply, key)) return 0;
  return bson_iter_as_int64(&iter);
}

Outcome<UpdateCounts> update_one_now(const Target& target, const Document& filter,
                                     const Document& update) {
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_update_one(target.collection.get(), filter.get(), update.get(),
                                               nullptr, &reply, &error);
  const UpdateCounts counts{count_in(&reply, "matchedCount"), count_in(&reply, "modifiedCount")};
  bson_destroy(&reply);
  if (!ok) return driver_failure(error);
  return counts;
}

// A failure of the store, as opposed to an answer such as "no document matches".
template <class R>
bool store_failed(const R& outcome) {
  return !outcome.ok() && !outcome.error().not_found();
}

std::string_view kind_name(const Failure& failure) {
  switch (failure.kind) {
    case Failure::Kind::kNotFound:
      return "not_found";
    case Failure::Kind::kDisconnected:
      return "disconnected";
    case Failure::Kind::kTimeout:
      return "timeout";
    case Failure::Kind::kDuplicateKey:
      return "duplicate_key";
    case Failure::Kind::kOther:
      break;
  }
  return "other";
}

// Tells the client's observer and reporter how an operation on a collection went.
template <class R>
void report(const detail::ClientState& state, std::string_view operation, std::string_view database,
            std::string_view collection, std::chrono::steady_clock::time_point started,
            const R& result) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (state.observer) state.observer(operation, elapsed, store_failed(result));
  if (state.reporter) {
    state.reporter(OperationReport{
        .operation = operation,
        .database = database,
        .collection = collection,
        .elapsed = elapsed,
        .failure = store_failed(result) ? kind_name(result.error()) : std::string_view(),
    });
  }
}

// Awaits a blocking job and reports it; a passed deadline drops its late result. The job is a
// named value (CONTRIBUTING.md, "Arguments of awaited calls").
template <class R, class F>
boost::asio::awaitable<R> run(std::shared_ptr<detail::ClientState> state,
                              std::string_view operation, std::string database, std::string name,
                              F job, std::optional<async::Deadline> deadline,
                              std::chrono::steady_clock::time_point started) {
  std::optional<R> outcome =
      co_await async::run_blocking(operation_pool(), std::move(job), deadline);
  R result = outcome ? std::move(*outcome) : R(deadline_failure());
  if (state) report(*state, operation, database, name, started, result);
  co_return result;
}

// Not a coroutine itself: everything the operation needs is copied before this returns, so the
// awaitable does not depend on the handle that created it. `command` names the operation for
// the observer and must outlive it (a literal).
template <class R, class F>
boost::asio::awaitable<R> on_collection(
    const std::shared_ptr<detail::ClientState>& state, const std::string& database,
    const std::string& name, std::string_view command, F operation,
    std::optional<async::Deadline> deadline,
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now()) {
  auto job = [state, database, name, operation = std::move(operation)]() -> R {
    Outcome<Target> target = open(state, database, name);
    if (!target) return target.error();
    return operation(*target);
  };
  return run<R>(state, command, database, name, std::move(job), deadline, started);
}

// The route of a client that is still open and whose finds its loops may make.
std::shared_ptr<detail::LoopRoute> usable_route(const std::shared_ptr<detail::ClientState>& state) {
  if (!state || !state->route || !state->pool.load()) return nullptr;
  return state->route;
}

// The first match, on the calling loop where the client's route allows it and otherwise, or
// when the loop cannot answer itself, by the driver; `answer` turns the document or its
// absence into the operation's result.
template <class R, class A>
boost::asio::awaitable<R> first_match(std::shared_ptr<detail::ClientState> state,
                                      std::string database, std::string name, Document filter,
                                      std::optional<async::Deadline> deadline, A answer) {
  const auto started = std::chrono::steady_clock::now();
  if (std::shared_ptr<detail::LoopRoute> route = usable_route(state)) {
    std::optional<Outcome<Document>> found =
        co_await detail::find_first_on_loop(std::move(route), database, name, filter, deadline);
    if (found) {
      R result = answer(std::move(*found));
      report(*state, "find", database, name, started, result);
      co_return result;
    }
  }
  auto operation = [filter = std::move(filter), answer](const Target& target) {
    CursorPtr cursor = find_first(target.collection.get(), filter);
    return answer(first_of(cursor.get()));
  };
  co_return co_await on_collection<R>(state, database, name, "find", std::move(operation), deadline,
                                      started);
}

}  // namespace

Collection::Collection(std::shared_ptr<detail::ClientState> state, std::string database,
                       std::string name)
    : state_(std::move(state)), database_(std::move(database)), name_(std::move(name)) {}

Outcome<detail::Lease> Collection::lease() const { return detail::lease(state_); }

boost::asio::awaitable<Outcome<Document>> Collection::find_one(
    Document filter, std::optional<async::Deadline> deadline) const {
  return first_match<Outcome<Document>>(state_, database_, name_, std::move(filter), deadline,
                                        as_document);
}

boost::asio::awaitable<Outcome<bool>> Collection::exists(
    Document filter, std::optional<async::Deadline> deadline) const {
  return first_match<Outcome<bool>>(state_, database_, name_, std::move(filter), deadline,
                                    as_existence);
}

boost::asio::awaitable<Outcome<void>> Collection::insert_one(
    Document document, std::optional<async::Deadline> deadline) const {
  return on_collection<Outcome<void>>(
      state_, database_, name_, "insert",
      [document = std::move(document)](const Target& target) {
        return insert_one_now(target, document);
      },
      deadline);
}

boost::asio::awaitable<Outcome<UpdateCounts>> Collection::update_one(
    Document filter, Document update, std::optional<async::Deadline> deadline) const {
  return on_collection<Outcome<UpdateCounts>>(
      state_, database_, name_, "update",
      [filter = std::move(filter), update = std::move(update)](const Target& target) {
        return update_one_now(target, filter, update);
      },
      deadline);
}

}  // namespace lib::mongo
