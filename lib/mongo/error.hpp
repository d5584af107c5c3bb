// What a MongoDB operation gives back: a value, or a failure whose kind callers branch on
// (nothing found, client closed, time limit, duplicate key); the message is for operators.
#pragma once

#include <bson/bson.h>

#include <string>
#include <string_view>

#include "lib/core/result.hpp"

namespace lib::mongo {

// The failure of a find-one that matches no document.
inline constexpr std::string_view kNoDocuments = "mongo: no documents in result";
// The failure of every operation on a client after close().
inline constexpr std::string_view kDisconnected = "client is disconnected";
// The failure of an operation whose caller's deadline passed first.
inline constexpr std::string_view kDeadlineExceeded = "mongo: operation deadline exceeded";

struct Failure {
  enum class Kind {
    kNotFound,      // a find-one matched nothing: message is kNoDocuments
    kDisconnected,  // the client was closed or never connected: message is kDisconnected
    kTimeout,       // the caller's deadline or the driver's server-selection limit passed
    kDuplicateKey,  // a unique index refused the write (server code 11000)
    kOther,         // anything else the driver or the server reported
  };

  Kind kind = Kind::kOther;
  std::string message;

  bool not_found() const { return kind == Kind::kNotFound; }
  bool disconnected() const { return kind == Kind::kDisconnected; }
  bool duplicate_key() const { return kind == Kind::kDuplicateKey; }
};

template <class T>
using Outcome = Result<T, Failure>;

Failure not_found_failure();
Failure disconnected_failure();
Failure deadline_failure();
// A failure that the driver or the server reported, its kind taken from the domain and code.
Failure driver_failure(const bson_error_t& error);

}  // namespace lib::mongo
