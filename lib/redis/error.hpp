// What a Redis command gives back: a value, or a failure that callers can tell apart (missing
// key, refused connection and where, deadline, server error).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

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
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Outcome(CommandError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const CommandError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, CommandError> state_;
};

}  // namespace lib::redis
