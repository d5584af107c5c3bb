#include "lib/mongo/reply_buffer.hpp"

#include <algorithm>

namespace lib::mongo {

void ReplyBuffer::start(std::size_t largest) {
  have_ = 0;
  need_ = 0;
  largest_ = largest;
  if (bytes_.size() < kFirstRead) bytes_.resize(kFirstRead);
}

std::span<std::uint8_t> ReplyBuffer::space() {
  if (have_ == bytes_.size()) {
    // Doubling: the buffer is never more than twice what arrived, and the copies stay few.
    const std::size_t target = need_ == 0 ? kFirstRead : need_;
    const std::size_t size = std::max(have_ + 1, std::min(target, 2 * bytes_.size()));
    // Reserved first, so that the vector does not round the capacity up beyond the size.
    bytes_.reserve(size);
    bytes_.resize(size);
  }
  return {bytes_.data() + have_, bytes_.size() - have_};
}

Result<bool> ReplyBuffer::received(std::size_t count) {
  have_ += count;
  if (need_ == 0 && have_ >= wire::kHeaderSize) {
    const Result<std::size_t> length = wire::message_length(message(), largest_);
    if (!length) return length.error();
    need_ = *length;
  }
  if (need_ != 0 && have_ > need_) return Error::Corruption("mongo wire: bytes after the reply");
  return need_ != 0 && have_ == need_;
}

void ReplyBuffer::release() {
  if (bytes_.capacity() <= kKeptWhenIdle) return;
  bytes_ = std::vector<std::uint8_t>(kFirstRead);
  have_ = 0;
  need_ = 0;
}

}  // namespace lib::mongo
