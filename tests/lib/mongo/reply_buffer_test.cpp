/*
 * Feeds made-up replies to a ReplyBuffer in limited reads and checks how much memory it holds,
 * when it calls a reply complete and when it refuses one. Announcing builds the bytes, and Feed
 * plays the socket: it asks for space(), copies into it and reports the count through received().
 * Here start() comes before each reply, and release() gives memory back between two of them.
 */
#include "lib/mongo/reply_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using lib::mongo::ReplyBuffer;

// A header that announces `length` bytes, then `body` bytes of filler.
std::vector<std::uint8_t> Announcing(std::uint32_t length, std::size_t body) {
  std::vector<std::uint8_t> bytes(16 + body, 0);
  // Lowest byte first, as MongoDB's wire protocol has it: 300'000 is 0x493e0 and becomes e0 93 04
  // 00. The other twelve header bytes stay zero.
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = (length >> (8 * i)) & 0xff;
  return bytes;
}

// Hands the bytes to the buffer in reads of at most `chunk`, as a socket would; the outcome of
// the last read, and the most memory the buffer held meanwhile.
struct Fed {
  lib::Result<bool> last = false;
  std::size_t most_held = 0;
};

Fed Feed(ReplyBuffer& buffer, const std::vector<std::uint8_t>& bytes, std::size_t chunk) {
  Fed fed;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::span<std::uint8_t> space = buffer.space();
    EXPECT_FALSE(space.empty());
    const std::size_t count = std::min({chunk, space.size(), bytes.size() - offset});
    std::memcpy(space.data(), bytes.data() + offset, count);
    offset += count;
    fed.last = buffer.received(count);
    fed.most_held = std::max(fed.most_held, buffer.capacity());
    if (!fed.last || *fed.last) break;
  }
  return fed;
}

TEST(MongoReplyBuffer, GrowsWithTheBytesThatArriveNotWithTheAnnouncement) {
  constexpr std::uint32_t k47MB = 47'000'000;
  const struct {
    const char* name;
    std::uint32_t announced;
    // Body bytes after the 16 of the header, which the announced length includes: 184 + 16
    // completes the reply of 200.
    std::size_t arriving;
    std::size_t largest;
    bool refused;
    bool complete;
    // An upper bound, not an exact size. With 1'000'000 body bytes 1'000'016 arrive, and 2'100'000
    // leaves room for doubling while staying far under the announced 47 MB.
    std::size_t most_held;
  } cases[] = {
      {"a small reply in one read", 200, 184, 48'000'000, false, true, ReplyBuffer::kFirstRead},
      {"47 MB announced, 1 KB arrives", k47MB, 1024, 48'000'000, false, false,
       ReplyBuffer::kFirstRead},
      {"47 MB announced, 1 MB arrives", k47MB, 1'000'000, 48'000'000, false, false, 2'100'000},
      {"above the server's own limit", 20'000, 0, 16'384, true, false, ReplyBuffer::kFirstRead},
      {"a whole reply of 300 KB", 300'000, 300'000 - 16, 48'000'000, false, true, 300'000},
      {"bytes after the reply", 100, 200, 48'000'000, true, false, ReplyBuffer::kFirstRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyBuffer buffer;
    buffer.start(c.largest);
    const Fed fed = Feed(buffer, Announcing(c.announced, c.arriving), 4096);
    EXPECT_EQ(!fed.last.ok(), c.refused);
    if (fed.last) {
      EXPECT_EQ(*fed.last, c.complete);
    }
    EXPECT_LE(fed.most_held, c.most_held);
  }
}

TEST(MongoReplyBuffer, AnIdleConnectionKeepsAtMost64KiB) {
  ReplyBuffer buffer;
  buffer.start();
  ASSERT_TRUE(*Feed(buffer, Announcing(1'000'000, 1'000'000 - 16), 65536).last);
  EXPECT_GE(buffer.capacity(), 1'000'000u);
  buffer.release();
  EXPECT_LE(buffer.capacity(), ReplyBuffer::kKeptWhenIdle);

  // The next reply starts afresh in what is left.
  buffer.start();
  // Comparing the whole message, header included, shows that nothing of the large reply before it
  // is left in front.
  const std::vector<std::uint8_t> small = Announcing(64, 48);
  ASSERT_TRUE(*Feed(buffer, small, 65536).last);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.message().begin(), buffer.message().end()), small);
}

}  // namespace
