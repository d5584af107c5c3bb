// Index maintenance of one collection over libmongoc: the index on one key, a unique index
// created on it, and the values of the key that several documents share (which a unique index
// would refuse). Blocking, for commands run before serving, never on the event loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/mongo/collection.hpp"
#include "lib/mongo/error.hpp"

namespace lib::mongo {

struct KeyIndex {
  std::string name;
  bool unique = false;
};

// The index whose key is the one field, ascending; none when the collection has no such index
// or does not exist.
Outcome<std::optional<KeyIndex>> index_on(const Collection& collection, std::string_view key);

// Creates the unique ascending index on the key under its default name ("key_1"); true when this
// call created it, false when the same index was there already (created by another caller in
// the meantime, say). Documents sharing a value of the key give the duplicate-key failure.
Outcome<bool> create_unique_index(const Collection& collection, std::string_view key);

struct SharedValues {
  std::int64_t count = 0;  // values of the key held by more than one document
  // The first of them in the server's sort order; none for a document without the key, or
  // whose value is no string.
  std::vector<std::optional<std::string>> first;
};

// The values of the key that more than one document holds, at most `keep` of them listed.
Outcome<SharedValues> shared_values(const Collection& collection, std::string_view key,
                                    std::size_t keep);

}  // namespace lib::mongo
