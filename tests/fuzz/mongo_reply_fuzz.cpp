// libFuzzer target: the event loops' reading of a reply from arbitrary bytes. The bytes arrive
// in pieces (the first byte chooses their size) into the reply buffer, which must never hold
// more than twice what arrived nor accept bytes past the announced length; a whole reply's
// document then goes through the readers of the handshake, an authentication step and a find,
// which must never crash or claim bytes they were not given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "lib/mongo/loop_replies.hpp"
#include "lib/mongo/reply_buffer.hpp"
#include "lib/mongo/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] * 64U;
  // The second byte picks the server's limit on messages: its own, or a small one.
  const std::size_t largest = data[1] % 2 == 0 ? lib::mongo::wire::kLargestMessage : 4096;
  const std::span<const std::uint8_t> bytes(data + 2, size - 2);

  lib::mongo::ReplyBuffer buffer;
  buffer.start(largest);
  std::size_t offset = 0;
  bool complete = false;
  while (offset < bytes.size()) {
    const std::span<std::uint8_t> space = buffer.space();
    if (space.empty()) std::abort();
    const std::size_t count = std::min({piece, space.size(), bytes.size() - offset});
    std::memcpy(space.data(), bytes.data() + offset, count);
    offset += count;
    const lib::Result<bool> received = buffer.received(count);
    if (buffer.capacity() > std::max(lib::mongo::ReplyBuffer::kFirstRead, 2 * offset)) {
      std::abort();
    }
    if (!received) return 0;
    if (*received) {
      complete = true;
      break;
    }
  }
  if (!complete) return 0;
  if (buffer.message().size() > largest) std::abort();

  const lib::Result<std::span<const std::uint8_t>> document =
      lib::mongo::wire::reply_document(buffer.message(), 7);
  if (!document) return 0;
  if (document->data() < buffer.message().data() ||
      document->data() + document->size() > buffer.message().data() + buffer.message().size()) {
    std::abort();
  }
  const lib::mongo::detail::HelloReply hello =
      lib::mongo::detail::read_hello_reply(*document, "rs0", true);
  if (hello.largest_message > lib::mongo::wire::kLargestMessage) std::abort();
  lib::mongo::detail::read_sasl_step(*document);
  lib::mongo::detail::read_find_reply(*document);
  buffer.release();
  if (buffer.capacity() > lib::mongo::ReplyBuffer::kKeptWhenIdle) std::abort();
  return 0;
}
