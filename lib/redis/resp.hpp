// The Redis wire protocol: commands written as arrays of bulk strings, and replies of both
// protocol versions read without recursion, with bounds on nesting, on a reply's size and on
// what it parses into, and on what all the replies being read hold together, since the bytes come
// from the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/redis/reply.hpp"
#include "lib/redis/reply_budget.hpp"

namespace lib::redis {

inline constexpr std::size_t kMaxNesting = 256;
// A reply larger than this, counted in its bytes on the wire, is refused as malformed.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;
// A reply with more elements than this, counting every element of every aggregate in it (a
// map's keys and values, attributes too), is refused as malformed: a few bytes on the wire
// make an element of more than a hundred bytes in memory.
inline constexpr std::size_t kMaxReplyElements = 1024 * 1024;
// A reply whose parsed tree would take more than this is refused as malformed. The tree is
// counted as it is declared: the node of every element and the characters of every string.
inline constexpr std::size_t kMaxParsedBytes = 2 * kMaxReplyBytes;
static_assert(kMaxReplyElements * sizeof(Reply) < kMaxParsedBytes,
              "an aggregate of as many elements as allowed must fit in the parsed limit");

// The bounds that each reply a reader reads must keep, and the budget that the reader's buffer
// and the tree of the reply it is in count against together with every other reader's.
struct ReplyLimits {
  std::size_t wire_bytes = kMaxReplyBytes;
  std::size_t elements = kMaxReplyElements;
  std::size_t parsed_bytes = kMaxParsedBytes;
  ReplyBudget* budget = &process_reply_budget();
};

struct ParseResult {
  enum class Status { kComplete, kIncomplete, kMalformed };
  Status status = Status::kIncomplete;
  Reply reply;           // kComplete
  std::size_t used = 0;  // kComplete: bytes of data that the reply took
  std::string problem;   // kMalformed
};

// Reads replies from bytes that arrive in pieces. The reader keeps its place between pieces
// (the aggregates still open, the line or string it is in), so every byte is looked at a
// bounded number of times however the reply is cut: linear time in the reply's size.
// Attributes are read and dropped. Each limit is checked before the memory it guards is taken:
// an aggregate's declared length counts against the limits at once, and its elements are
// stored as they arrive, never reserved ahead by that length. The buffer and the counted tree
// are covered by the reader's share of the budget before they grow; between replies, with
// nothing left to read, the share is given back. After kMalformed the reader stays failed and
// holds nothing.
class ReplyReader {
 public:
  explicit ReplyReader(ReplyLimits limits = {});

  // Appends bytes read from the connection.
  void feed(std::string_view bytes);

  // The next complete reply, kIncomplete when it needs more bytes, or kMalformed.
  ParseResult next();

 private:
  struct Frame {
    Reply node;
    std::int64_t remaining;
    bool attribute;
  };
  struct PendingString {
    char kind;  // '$', '!' or '='
    std::size_t length;
  };

  std::optional<std::string_view> line();
  std::optional<Reply> header(std::string_view line);
  std::optional<Reply> string_value();
  // Counts bytes taken by the current reply; false once it grew past the limit.
  bool take(std::size_t n);
  // Counts what the current reply's parsed tree will hold; false once it grew past the limit or
  // the budget.
  bool charge(std::size_t bytes);
  // What the reader holds for the replies it reads: its buffer while bytes are in it, and the
  // current reply's tree as counted.
  std::size_t held_bytes() const;
  // Between replies: an empty buffer keeps no more than a small room, and the share shrinks to
  // what is still held.
  void settle();
  // After a failure: the buffer, the open aggregates and the share are given up.
  void release();
  void fail(std::string problem);
  // Hands a finished value up through the aggregates that it completes; true when that
  // completed the reply.
  bool complete(Reply value);

  ReplyLimits limits_;
  BudgetShare share_;
  std::string buffer_;
  std::size_t pos_ = 0;   // the first byte not yet taken
  std::size_t scan_ = 0;  // where the search for the current line's end goes on
  std::vector<Frame> stack_;
  std::optional<PendingString> pending_;
  std::size_t reply_bytes_ = 0;
  std::size_t reply_elements_ = 0;
  std::size_t parsed_bytes_ = 0;
  Reply finished_;
  std::string problem_;
};

// Reads the first reply in data, all of it at hand.
ParseResult parse_reply(std::string_view data);

// Appends a command in the request format.
void encode_command(std::string& out, const std::vector<std::string>& args);

}  // namespace lib::redis
