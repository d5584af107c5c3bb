// A value or what went wrong: the error type that crosses module boundaries. An error carries
// its kind, on which callers branch, beside the text that operators read.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace lib {

struct Error {
  enum class Kind {
    kOther,            // nothing a caller tells apart
    kInvalidArgument,  // the caller's input is refused: a setting's text, a password too long
    kNotFound,         // what was asked for does not exist: a missing file
    kCorruption,       // a peer's bytes are not what its protocol allows
    kIOError,          // the system refused a read, a write or a call
    kTimeout,          // a deadline passed first
  };

  std::string message;
  Kind kind = Kind::kOther;

  static Error InvalidArgument(std::string message) {
    return {std::move(message), Kind::kInvalidArgument};
  }
  static Error NotFound(std::string message) { return {std::move(message), Kind::kNotFound}; }
  static Error Corruption(std::string message) { return {std::move(message), Kind::kCorruption}; }
  static Error IOError(std::string message) { return {std::move(message), Kind::kIOError}; }
  static Error Timeout(std::string message) { return {std::move(message), Kind::kTimeout}; }

  bool IsInvalidArgument() const { return kind == Kind::kInvalidArgument; }
  bool IsNotFound() const { return kind == Kind::kNotFound; }
  bool IsCorruption() const { return kind == Kind::kCorruption; }
  bool IsIOError() const { return kind == Kind::kIOError; }
  bool IsTimeout() const { return kind == Kind::kTimeout; }
};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const { return error_; }

 private:
  E error_;
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace lib
