/*
 * Builds the failures that operations return: three pair a fixed kind with a fixed message, the
 * fourth sorts a driver error.
 */
#include "lib/mongo/error.hpp"

#include <mongoc/mongoc.h>

namespace lib::mongo {

Failure not_found_failure() { return {Failure::Kind::kNotFound, std::string(kNoDocuments)}; }

Failure disconnected_failure() {
  return {Failure::Kind::kDisconnected, std::string(kDisconnected)};
}

Failure deadline_failure() { return {Failure::Kind::kTimeout, std::string(kDeadlineExceeded)}; }

Failure driver_failure(const bson_error_t& error) {
  // The text is copied, so the failure outlives the error; kOther stands unless a test below
  // matches.
  Failure failure{Failure::Kind::kOther, error.message};
  // Compared by code alone, whatever the domain.
  if (error.code == MONGOC_ERROR_DUPLICATE_KEY) {
    failure.kind = Failure::Kind::kDuplicateKey;
  } else if (error.domain == MONGOC_ERROR_SERVER_SELECTION) {
    // No suitable server answered within the selection limit.
    failure.kind = Failure::Kind::kTimeout;
  }
  return failure;
}

}  // namespace lib::mongo
