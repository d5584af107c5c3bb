// The buffer that one event-loop connection reads its replies into. It grows with the bytes
// that arrive, never past the length the reply's header announced nor past the server's limit
// on messages, so that a header announcing megabytes costs nothing until they come; and a
// connection that goes idle keeps only a small buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/core/result.hpp"
#include "lib/mongo/wire.hpp"

namespace lib::mongo {

class ReplyBuffer {
 public:
  // The first read's size: a find's reply of one small document fits in one.
  static constexpr std::size_t kFirstRead = 16 * 1024;
  // The most an idle connection keeps.
  static constexpr std::size_t kKeptWhenIdle = 64 * 1024;

  // Starts a new reply of at most `largest` bytes.
  void start(std::size_t largest = wire::kLargestMessage);
  // Where the next read puts its bytes: never empty while the reply is incomplete.
  std::span<std::uint8_t> space();
  // Takes `count` bytes read into space(). True once the whole reply is in; refused when the
  // header announces a length out of range or more bytes arrive than it announced (one request
  // at a time: anything past the reply is not the server speaking this protocol).
  Result<bool> received(std::size_t count);
  // No byte of the current reply has arrived.
  bool nothing_arrived() const { return have_ == 0; }
  // The whole reply, once received() said so.
  std::span<const std::uint8_t> message() const { return {bytes_.data(), have_}; }
  // Drops all but kKeptWhenIdle of the memory, for a connection that goes idle.
  void release();
  std::size_t capacity() const { return bytes_.capacity(); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t have_ = 0;
  // The announced length; zero until the header is in.
  std::size_t need_ = 0;
  std::size_t largest_ = wire::kLargestMessage;
};

}  // namespace lib::mongo
