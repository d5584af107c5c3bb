// Operations on one collection. Each runs its blocking driver calls on the blocking pool and
// is awaited from a coroutine, against an optional deadline after which its result is dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/async/blocking.hpp"
#include "lib/core/result.hpp"
#include "lib/mongo/document.hpp"

namespace lib::mongo {

namespace detail {
struct ClientState;
}

// The failure of a find-one that matches no document.
inline constexpr std::string_view kNoDocuments = "mongo: no documents in result";
// The failure of an operation whose caller's deadline passed first.
inline constexpr std::string_view kDeadlineExceeded = "mongo: operation deadline exceeded";

struct UpdateCounts {
  std::int64_t matched = 0;
  std::int64_t modified = 0;
};

class Collection {
 public:
  // A handle bound to no client: every operation fails with "client is disconnected".
  Collection() = default;
  Collection(std::shared_ptr<detail::ClientState> state, std::string database, std::string name);

  const std::string& database() const { return database_; }
  const std::string& name() const { return name_; }

  // The first document that the server returns for the filter, or kNoDocuments.
  boost::asio::awaitable<Result<Document>> find_one(
      Document filter, std::optional<async::Deadline> deadline = {}) const;

  // A failure when the query cannot be run; otherwise whether a first matching document was
  // read.
  boost::asio::awaitable<Result<bool>> exists(Document filter,
                                              std::optional<async::Deadline> deadline = {}) const;

  // Inserts the document; one without "_id" is given a new ObjectId as its first field.
  boost::asio::awaitable<Status> insert_one(Document document,
                                            std::optional<async::Deadline> deadline = {}) const;

  // Applies the update to the first document that matches the filter. Matching nothing is no
  // failure; the counts tell the caller what happened.
  boost::asio::awaitable<Result<UpdateCounts>> update_one(
      Document filter, Document update, std::optional<async::Deadline> deadline = {}) const;

 private:
  std::shared_ptr<detail::ClientState> state_;
  std::string database_;
  std::string name_;
};

}  // namespace lib::mongo
