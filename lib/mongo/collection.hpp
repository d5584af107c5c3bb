// Operations on one collection. Each runs its blocking driver calls on the blocking pool and
// is awaited from a coroutine, against an optional deadline after which its result is dropped;
// finds of one document go over the calling loop's own connections where the client allows it,
// so they are awaited from coroutines of contexts that one thread runs (the event loops).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/async/blocking.hpp"
#include "lib/mongo/document.hpp"
#include "lib/mongo/error.hpp"

namespace lib::mongo {

namespace detail {
struct ClientState;
class Lease;
}  // namespace detail

struct UpdateCounts {
  std::int64_t matched = 0;
  std::int64_t modified = 0;
};

class Collection {
 public:
  // A handle bound to no client: every operation fails as disconnected.
  Collection() = default;
  Collection(std::shared_ptr<detail::ClientState> state, std::string database, std::string name);

  const std::string& database() const { return database_; }
  const std::string& name() const { return name_; }

  // A connection of the client's pool, for the blocking operations of indexes.hpp.
  Outcome<detail::Lease> lease() const;

  // The first document that the server returns for the filter, or the not-found failure.
  boost::asio::awaitable<Outcome<Document>> find_one(
      Document filter, std::optional<async::Deadline> deadline = {}) const;

  // A failure when the query cannot be run; otherwise whether a first matching document was
  // read.
  boost::asio::awaitable<Outcome<bool>> exists(Document filter,
                                               std::optional<async::Deadline> deadline = {}) const;

  // Inserts the document; one without "_id" is given a new ObjectId as its first field. A
  // unique index that refuses it gives the duplicate-key failure.
  boost::asio::awaitable<Outcome<void>> insert_one(
      Document document, std::optional<async::Deadline> deadline = {}) const;

  // Applies the update to the first document that matches the filter. Matching nothing is no
  // failure; the counts tell the caller what happened.
  boost::asio::awaitable<Outcome<UpdateCounts>> update_one(
      Document filter, Document update, std::optional<async::Deadline> deadline = {}) const;

 private:
  std::shared_ptr<detail::ClientState> state_;
  std::string database_;
  std::string name_;
};

}  // namespace lib::mongo
