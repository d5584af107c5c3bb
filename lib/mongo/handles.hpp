// Owning handles of the libmongoc objects that the driver's blocking calls take and give back.
#pragma once

#include <mongoc/mongoc.h>

#include <memory>

namespace lib::mongo::detail {

struct CollectionDeleter {
  void operator()(mongoc_collection_t* collection) const { mongoc_collection_destroy(collection); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* cursor) const { mongoc_cursor_destroy(cursor); }
};

using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

}  // namespace lib::mongo::detail
