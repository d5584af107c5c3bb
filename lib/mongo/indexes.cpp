/*
 * Runs index commands synchronously on a connection leased from the collection's client, building
 * commands and reading replies as BSON by hand. Each public function takes its lease first and
 * returns the lease's failure unchanged when there is none. Listing indexes and grouping values
 * both walk a cursor, whose end and whose failure look alike in the loop, so the cursor's error is
 * checked afterwards and partial results are dropped. Creating an index is a single write command,
 * judged by the index counts in its reply.
 */
#include "lib/mongo/indexes.hpp"

#include <mongoc/mongoc.h>

#include <memory>

#include "lib/mongo/handles.hpp"
#include "lib/mongo/state.hpp"

namespace lib::mongo {

namespace {

using detail::CollectionPtr;
using detail::CursorPtr;

// The handle is made from the lease's client, so the lease must outlive it; callers declare lease,
// handle and cursor in that order, so that they are destroyed in reverse.
CollectionPtr handle_of(const detail::Lease& lease, const Collection& collection) {
  return CollectionPtr(mongoc_client_get_collection(lease.client(), collection.database().c_str(),
                                                    collection.name().c_str()));
}

// Whether the index key document is {key: 1} alone, whatever the number's type.
bool ascending_on(const bson_t* index_key, std::string_view key) {
  bson_iter_t field;
  if (!bson_iter_init(&field, index_key) || !bson_iter_next(&field)) return false;
  // Comparing as a double accepts 1 stored as int32, int64 or double, while -1 (descending) and
  // strings such as "text" are refused.
  if (bson_iter_key(&field) != key || !BSON_ITER_HOLDS_NUMBER(&field) ||
      bson_iter_as_double(&field) != 1.0) {
    return false;
  }
  // A second field means a compound index: {a: 1, b: 1} is not an index on "a" alone.
  return !bson_iter_next(&field);
}

std::int64_t int_member(const bson_t* document, const char* name, std::int64_t fallback) {
  bson_iter_t member;
  if (!bson_iter_init_find(&member, document, name) || !BSON_ITER_HOLDS_NUMBER(&member)) {
    return fallback;
  }
  return bson_iter_as_int64(&member);
}

}  // namespace

Outcome<std::optional<KeyIndex>> index_on(const Collection& collection, std::string_view key) {
  Outcome<detail::Lease> lease = collection.lease();
  if (!lease) return lease.error();
  const CollectionPtr handle = handle_of(*lease, collection);
  const CursorPtr cursor(mongoc_collection_find_indexes_with_opts(handle.get(), nullptr));
  std::optional<KeyIndex> found;
  const bson_t* index = nullptr;
  while (mongoc_cursor_next(cursor.get(), &index)) {
    bson_iter_t member;
    bson_iter_t child;
    if (!bson_iter_init_find(&member, index, "key") || !BSON_ITER_HOLDS_DOCUMENT(&member)) {
      continue;
    }
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_document(&member, &length, &data);
    bson_t index_key;
    if (!bson_init_static(&index_key, data, length) || !ascending_on(&index_key, key)) continue;
    KeyIndex entry;
    // The name is copied because the cursor owns the index document only until it advances.
    if (bson_iter_init_find(&child, index, "name") && BSON_ITER_HOLDS_UTF8(&child)) {
      entry.name = bson_iter_utf8(&child, nullptr);
    }
    entry.unique = bson_iter_init_find(&child, index, "unique") && bson_iter_as_bool(&child);
    // The loop runs on, so a later index with the same key replaces an earlier one.
    found = std::move(entry);
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) {
    // A collection that does not exist yet has no index.
    if (error.code == 26) return std::optional<KeyIndex>();
    return driver_failure(error);
  }
  return found;
}

Outcome<bool> create_unique_index(const Collection& collection, std::string_view key) {
  Outcome<detail::Lease> lease = collection.lease();
  if (!lease) return lease.error();
  const std::string field(key);
  std::string name = field;
  name.append("_1");
  bson_t* command = BCON_NEW("createIndexes", BCON_UTF8(collection.name().c_str()), "indexes", "[",
                             "{", "key", "{", BCON_UTF8(field.c_str()), BCON_INT32(1), "}", "name",
                             BCON_UTF8(name.c_str()), "unique", BCON_BOOL(true), "}", "]");
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_client_write_command_with_opts(
      lease->client(), collection.database().c_str(), command, nullptr, &reply, &error);
  bson_destroy(command);
  const std::int64_t before = int_member(&reply, "numIndexesBefore", 0);
  // Without the second count, success is taken as a creation: with both missing, 0 and 1 give
  // true. Counts of 2 and 2 mean that the index was already there, so false.
  const std::int64_t after = int_member(&reply, "numIndexesAfter", before + 1);
  // The driver sets the reply on failure too, so it is destroyed before the outcome is looked at.
  bson_destroy(&reply);
  if (!ok) return driver_failure(error);
  return after > before;
}

Outcome<SharedValues> shared_values(const Collection& collection, std::string_view key,
                                    std::size_t keep) {
  Outcome<detail::Lease> lease = collection.lease();
  if (!lease) return lease.error();
  const CollectionPtr handle = handle_of(*lease, collection);
  std::string field = "$";
  field.append(key);
  // Groups documents by value, keeps groups larger than one and sorts them: values x, x, y leave
  // only x. Documents without the key fall together in the null group.
  bson_t* pipeline = BCON_NEW("pipeline", "[", "{", "$group", "{", "_id", BCON_UTF8(field.c_str()),
                              "n", "{", "$sum", BCON_INT32(1), "}", "}", "}", "{", "$match", "{",
                              "n", "{", "$gt", BCON_INT32(1), "}", "}", "}", "{", "$sort", "{",
                              "_id", BCON_INT32(1), "}", "}", "]");
  const CursorPtr cursor(
      mongoc_collection_aggregate(handle.get(), MONGOC_QUERY_NONE, pipeline, nullptr, nullptr));
  bson_destroy(pipeline);
  SharedValues shared;
  const bson_t* group = nullptr;
  while (mongoc_cursor_next(cursor.get(), &group)) {
    // Counted before the limit applies: five shared values with a keep of 2 give a count of 5 and
    // two entries.
    ++shared.count;
    if (shared.first.size() >= keep) continue;
    bson_iter_t value;
    if (bson_iter_init_find(&value, group, "_id") && BSON_ITER_HOLDS_UTF8(&value)) {
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&value, &length);
      shared.first.emplace_back(std::string(text, length));
    } else {
      shared.first.emplace_back(std::nullopt);
    }
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return driver_failure(error);
  return shared;
}

}  // namespace lib::mongo
