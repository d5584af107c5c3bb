// What a Redis command gives back: a value, or a failure that callers can tell apart (missing
// key, refused connection and where, deadline, server error).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "lib/core/result.hpp"

namespace lib::redis {

inline constexpr std::string_view kNilMessage = "redis: nil";

struct CommandError {
  enum class Kind {
    kNil,       // the key holds no value: message is exactly "redis: nil"
    kServer,    // an error reply of the server
    kNetwork,   // connecting, reading or writing failed
    kTimeout,   // the client's own dial, read or write limit passed
    kDeadline,  // the caller's deadline passed
    kPool,      // no pooled connection became free in time
    kProtocol,  // the server's bytes are not a valid reply
  };

  Kind kind = Kind::kNetwork;
  std::string message;
  // Set when a TCP connection was refused: the address and port that refused it.
  std::optional<boost::asio::ip::tcp::endpoint> refused_at;

  bool nil() const { return kind == Kind::kNil; }
};

template <class T>
using Outcome = Result<T, CommandError>;

}  // namespace lib::redis
