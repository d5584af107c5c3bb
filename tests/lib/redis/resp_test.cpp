/*
 * Checks the reader that turns RESP bytes into Reply trees, and the encoder that writes commands.
 * Bytes go in through feed() and results come out of next(), which gives complete replies one by
 * one until it reports that it needs more or that the input is malformed. Tests of single replies
 * use parse(), with a new reader for each input; tests of streams use feed_in_pieces(), which cuts
 * the data at chosen sizes to show that the cuts do not change the result. The limits on wire
 * bytes, elements and parsed bytes are tried right at their edges, where the refusal has to come
 * from a header, before the data it declares.
 */
#include "lib/redis/resp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace lib::redis {
namespace {

using Status = ParseResult::Status;
using Type = Reply::Type;

// The limits of one reply alone, under a budget larger than any reply they allow: the process's
// budget of all replies is tested in reply_budget_test.cpp.
ReplyLimits per_reply_limits() {
  // Static because the limits carry only a pointer to the budget, which must outlive the readers
  // that use it. All readers made with these limits share it, so it relies on each giving its
  // share back.
  static ReplyBudget roomy(4 * kMaxParsedBytes);
  return ReplyLimits{.budget = &roomy};
}

// Returns the first result only; bytes after the first reply stay unread. The reader is gone when
// the caller looks at the result, so a reply must own its text and not point into the reader's
// buffer.
ParseResult parse(const std::string& data) {
  ReplyReader reader(per_reply_limits());
  reader.feed(data);
  return reader.next();
}

TEST(Resp, ScalarReplies) {
  // Declared lengths count raw bytes: "he\r\nl" is 5, so a line end inside a string does not end
  // it. A verbatim length includes the format prefix, so "=8" leaves the four characters "abcd"
  // after "txt:". The RESP2 nulls "$-1" and "*-1" give the same type as the RESP3 "_".
  const struct {
    std::string data;
    Type type;
    std::string text;
    std::int64_t integer;
  } cases[] = {
      {"+PONG\r\n", Type::kSimpleString, "PONG", 0},
      {"-ERR wrong\r\n", Type::kError, "ERR wrong", 0},
      {"!9\r\nSYNTAX x\r\r\n", Type::kError, "SYNTAX x\r", 0},
      {":-42\r\n", Type::kInteger, "", -42},
      {":9223372036854775807\r\n", Type::kInteger, "", 9223372036854775807},
      {"$5\r\nhe\r\nl\r\n", Type::kBulkString, "he\r\nl", 0},
      {"$0\r\n\r\n", Type::kBulkString, "", 0},
      {"$-1\r\n", Type::kNull, "", 0},
      {"*-1\r\n", Type::kNull, "", 0},
      {"_\r\n", Type::kNull, "", 0},
      {"(-12345678901234567890123\r\n", Type::kBigNumber, "-12345678901234567890123", 0},
      {"=8\r\ntxt:abcd\r\n", Type::kVerbatim, "abcd", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // The extra reply shows that reading stops at the right byte: `used` must cover the first
    // reply alone, for instance 11 bytes for "$5\r\nhe\r\nl\r\n" (4 for the header, 5 and 2).
    const ParseResult r = parse(c.data + "+next\r\n");
    ASSERT_EQ(r.status, Status::kComplete) << r.problem;
    EXPECT_EQ(r.used, c.data.size());
    EXPECT_EQ(r.reply.type, c.type);
    EXPECT_EQ(r.reply.text, c.text);
    EXPECT_EQ(r.reply.integer, c.integer);
  }
  const ParseResult verbatim = parse("=8\r\nmkd:abcd\r\n");
  EXPECT_EQ(verbatim.reply.format, "mkd");

  const struct {
    const char* data;
    double value;
  } doubles[] = {
      {",1.5\r\n", 1.5}, {",-2e3\r\n", -2000}, {",inf\r\n", INFINITY}, {",-inf\r\n", -INFINITY}};
  for (const auto& c : doubles) {
    SCOPED_TRACE(c.data);
    const ParseResult r = parse(c.data);
    ASSERT_EQ(r.status, Status::kComplete) << r.problem;
    EXPECT_EQ(r.reply.type, Type::kDouble);
    EXPECT_EQ(r.reply.number, c.value);
  }
  // NaN never compares equal, even to itself, so it cannot stand in the table above.
  EXPECT_TRUE(std::isnan(parse(",nan\r\n").reply.number));
  EXPECT_TRUE(parse("#t\r\n").reply.boolean);
  EXPECT_FALSE(parse("#f\r\n").reply.boolean);
}

TEST(Resp, Aggregates) {
  const ParseResult array = parse("*3\r\n:1\r\n*2\r\n+a\r\n$1\r\nb\r\n*0\r\n");
  ASSERT_EQ(array.status, Status::kComplete) << array.problem;
  ASSERT_EQ(array.reply.type, Type::kArray);
  ASSERT_EQ(array.reply.elements.size(), 3u);
  EXPECT_EQ(array.reply.elements[0].integer, 1);
  ASSERT_EQ(array.reply.elements[1].elements.size(), 2u);
  EXPECT_EQ(array.reply.elements[1].elements[1].text, "b");
  EXPECT_EQ(array.reply.elements[2].type, Type::kArray);
  EXPECT_TRUE(array.reply.elements[2].elements.empty());

  const ParseResult map = parse("%2\r\n+server\r\n+redis\r\n+proto\r\n:3\r\n");
  ASSERT_EQ(map.status, Status::kComplete);
  EXPECT_EQ(map.reply.type, Type::kMap);
  // A map is kept flat, keys and values in turn: two pairs give four elements, and index 3 is the
  // value of the second pair.
  ASSERT_EQ(map.reply.elements.size(), 4u);
  EXPECT_EQ(map.reply.elements[3].integer, 3);

  const ParseResult set = parse("~2\r\n+x\r\n+y\r\n");
  EXPECT_EQ(set.reply.type, Type::kSet);
  EXPECT_EQ(set.reply.elements.size(), 2u);

  const ParseResult push = parse(">2\r\n+message\r\n+hi\r\n");
  EXPECT_EQ(push.reply.type, Type::kPush);

  // Attributes describe the value after them and are dropped, at the top and inside.
  const ParseResult attributed =
      parse("|1\r\n+ttl\r\n:3\r\n*2\r\n|0\r\n:1\r\n|1\r\n+a\r\n+b\r\n:2\r\n");
  ASSERT_EQ(attributed.status, Status::kComplete) << attributed.problem;
  ASSERT_EQ(attributed.reply.type, Type::kArray);
  // The attributes inside the array take no place among its declared two elements; if they did,
  // the array would end before ":2".
  ASSERT_EQ(attributed.reply.elements.size(), 2u);
  EXPECT_EQ(attributed.reply.elements[1].integer, 2);
}

TEST(Resp, EveryPrefixOfAReplyIsIncomplete) {
  const std::string whole = "*2\r\n%1\r\n$3\r\nkey\r\n,2.5\r\n=7\r\ntxt:abc\r\n";
  // Starts at zero bytes, so empty input is incomplete too, and so is a cut between "\r" and "\n".
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(parse(whole.substr(0, n)).status, Status::kIncomplete);
  }
  EXPECT_EQ(parse(whole).status, Status::kComplete);
}

TEST(Resp, MalformedInputIsRefused) {
  // Some of these are wrong only by a detail: "$-2" because -1 is the one negative length allowed,
  // "!-1" because an error has no null form, "$3\r\nabcd" because no line end follows the third
  // byte, and "=5\r\ntxtab" because the colon after the format is missing. In the last one the
  // fault of an element must fail the whole array.
  for (const char* data : {"?\r\n",           "\r\n",           "+a\rb\r\n",
                           ":\r\n",           ":12a\r\n",       ":99999999999999999999\r\n",
                           "$-2\r\n",         "$3\r\nabcd\r\n", "$x\r\n",
                           "$600000000\r\n",  "!-1\r\n",        "=2\r\nab\r\n",
                           "=5\r\ntxtab\r\n", "%-1\r\n",        "~-1\r\n",
                           "*x\r\n",          "#x\r\n",         ",\r\n",
                           ",1.5x\r\n",       "(12a\r\n",       "_x\r\n",
                           "*1\r\n?\r\n"}) {
    SCOPED_TRACE(data);
    const ParseResult r = parse(data);
    EXPECT_EQ(r.status, Status::kMalformed);
    EXPECT_FALSE(r.problem.empty());
  }
  // A line without an end is cut off once it is longer than any real header.
  EXPECT_EQ(parse("+" + std::string(100 * 1024, 'a')).status, Status::kMalformed);
}

TEST(Resp, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "*1\r\n";
  deep += ":1\r\n";
  EXPECT_EQ(parse(deep).status, Status::kMalformed);

  std::string allowed;
  // Builds exactly kMaxNesting arrays around one integer, the deepest reply that is still read;
  // the integer itself adds no level.
  for (std::size_t i = 0; i < kMaxNesting; ++i) allowed += "*1\r\n";
  allowed += ":1\r\n";
  EXPECT_EQ(parse(allowed).status, Status::kComplete);
}

// Feeds data in pieces of `piece` bytes; every reply that completes, and the final status.
struct Fed {
  // Complete replies in the order they came, each with its own `used`.
  std::vector<ParseResult> replies;
  // The latest result that was not a reply: incomplete when the data ran out, malformed when the
  // reader gave up. It keeps its default if there was no data at all.
  ParseResult last;
};

// `piece` must not be zero, or the loop would never advance. The reader belongs to the caller, so
// its state carries over to whatever is done with it afterwards.
Fed feed_in_pieces(ReplyReader& reader, std::string_view data, std::size_t piece) {
  Fed fed;
  for (std::size_t at = 0; at < data.size(); at += piece) {
    reader.feed(data.substr(at, piece));
    // One piece can complete several replies, so the reader is emptied before the next feed.
    for (;;) {
      ParseResult r = reader.next();
      if (r.status != Status::kComplete) {
        fed.last = std::move(r);
        break;
      }
      fed.replies.push_back(std::move(r));
    }
    // A malformed result is final, so the remaining pieces are not fed and `last` keeps the first
    // problem.
    if (fed.last.status == Status::kMalformed) break;
  }
  return fed;
}

TEST(ReplyReader, ALargeArrayFedIn16KiBPiecesIsReadWhole) {
  // 200,000 elements, about 3 MB: one pass over it, however it is cut.
  constexpr int kElements = 200'000;
  std::string data = "*" + std::to_string(kElements) + "\r\n";
  // Three shapes take turns: a bulk string, an integer, and a nested pair of a string and a null.
  // The pairs bring the total to 333,332 elements, below the default limit of 1,048,576.
  for (int i = 0; i < kElements; ++i) {
    const std::string text = "element-" + std::to_string(i);
    if (i % 3 == 0) {
      data += "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
    } else if (i % 3 == 1) {
      data += ":" + std::to_string(i) + "\r\n";
    } else {
      data += "*2\r\n+" + text + "\r\n_\r\n";
    }
  }
  data += "+after\r\n";
  ReplyReader reader;
  const Fed fed = feed_in_pieces(reader, data, 16 * 1024);
  ASSERT_EQ(fed.replies.size(), 2u) << fed.last.problem;
  EXPECT_EQ(fed.last.status, Status::kIncomplete);
  const ParseResult& array = fed.replies[0];
  // The count runs on over all the pieces the array came in, and stops before the 8 bytes of the
  // reply after it.
  EXPECT_EQ(array.used, data.size() - std::string_view("+after\r\n").size());
  ASSERT_EQ(array.reply.type, Type::kArray);
  ASSERT_EQ(array.reply.elements.size(), static_cast<std::size_t>(kElements));
  for (int i = 0; i < kElements; ++i) {
    const Reply& e = array.reply.elements[static_cast<std::size_t>(i)];
    const std::string text = "element-" + std::to_string(i);
    if (i % 3 == 0) {
      ASSERT_EQ(e.text, text);
    } else if (i % 3 == 1) {
      ASSERT_EQ(e.integer, i);
    } else {
      ASSERT_EQ(e.elements.size(), 2u);
      ASSERT_EQ(e.elements[0].text, text);
      ASSERT_EQ(e.elements[1].type, Type::kNull);
    }
  }
  EXPECT_EQ(fed.replies[1].reply.text, "after");
}

TEST(ReplyReader, EveryCutGivesTheRepliesOfTheWhole) {
  const std::string stream =
      "|1\r\n+ttl\r\n:3\r\n*3\r\n%1\r\n$3\r\nkey\r\n,2.5\r\n=7\r\ntxt:abc\r\n"
      "~0\r\n>2\r\n+message\r\n$0\r\n\r\n!3\r\nERR\r\n$5\r\na\r\nbc\r\n";
  // From single bytes up to the whole stream at once, so that each position is a cut at least
  // once: inside headers, line ends and strings.
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    SCOPED_TRACE(piece);
    ReplyReader reader;
    const Fed fed = feed_in_pieces(reader, stream, piece);
    ASSERT_EQ(fed.replies.size(), 4u) << fed.last.problem;
    EXPECT_EQ(fed.last.status, Status::kIncomplete);
    const Reply& array = fed.replies[0].reply;
    ASSERT_EQ(array.elements.size(), 3u);
    EXPECT_EQ(array.elements[0].elements[0].text, "key");
    EXPECT_EQ(array.elements[0].elements[1].number, 2.5);
    EXPECT_EQ(array.elements[1].text, "abc");
    EXPECT_EQ(array.elements[2].type, Type::kSet);
    EXPECT_EQ(fed.replies[1].reply.type, Type::kPush);
    EXPECT_EQ(fed.replies[2].reply.type, Type::kError);
    EXPECT_EQ(fed.replies[3].reply.text, "a\r\nbc");
    std::size_t used = 0;
    // The sum matches only if the bytes of the dropped attributes are counted with the reply they
    // precede.
    for (const ParseResult& r : fed.replies) used += r.used;
    EXPECT_EQ(used, stream.size());
  }
}

// The limit takes in headers and line ends: "$93\r\n" is 5 bytes, and with 93 characters and the
// last "\r\n" makes 100. "$94" would make 101 and is refused before any character comes. An array
// shows its size only as its elements arrive: 23 integers come to 5 + 23 * 4 = 97 bytes, while 30
// would need 125.
TEST(ReplyReader, ARepliesSizeIsLimited) {
  const std::string too_large = "reply larger than 100 bytes";
  const struct {
    std::string name;
    std::string data;
    Status status;
  } cases[] = {
      {"a bulk string that just fits", "$93\r\n" + std::string(93, 'x') + "\r\n",
       Status::kComplete},
      {"a bulk string one byte over, refused by its header", "$94\r\n", Status::kMalformed},
      {"an array of 23 integers just fits",
       "*23\r\n" +
           [] {
             std::string items;
             for (int i = 0; i < 23; ++i) items += ":1\r\n";
             return items;
           }(),
       Status::kComplete},
      {"an array that grows past the limit",
       "*30\r\n" +
           [] {
             std::string items;
             for (int i = 0; i < 30; ++i) items += ":1\r\n";
             return items;
           }(),
       Status::kMalformed},
      {"a line that never ends", "+" + std::string(150, 'a'), Status::kMalformed},
      {"an endless string inside an array", "*1\r\n$96\r\n" + std::string(200, 'x'),
       Status::kMalformed},
  };
  for (const auto& c : cases) {
    // The same outcome and the same message are expected however the data is cut, so a limit may
    // not depend on how much happens to be buffered.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.data.size()}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      ReplyReader reader(ReplyLimits{.wire_bytes = 100});
      const Fed fed = feed_in_pieces(reader, c.data, piece);
      if (c.status == Status::kComplete) {
        ASSERT_EQ(fed.replies.size(), 1u) << fed.last.problem;
        EXPECT_LE(fed.replies[0].used, 100u);
      } else {
        EXPECT_TRUE(fed.replies.empty());
        EXPECT_EQ(fed.last.status, Status::kMalformed);
        EXPECT_EQ(fed.last.problem, too_large);
      }
    }
  }

  // The limit counts each reply on its own, and a failed reader stays failed.
  ReplyReader reader(ReplyLimits{.wire_bytes = 100});
  const std::string fits = "$90\r\n" + std::string(90, 'y') + "\r\n";
  // Each string takes 97 bytes on the wire, so two together pass 100 and are read only because the
  // count starts anew for each reply.
  const Fed twice = feed_in_pieces(reader, fits + fits + "$200\r\n" + fits, 1000);
  EXPECT_EQ(twice.replies.size(), 2u);
  EXPECT_EQ(twice.last.status, Status::kMalformed);
  // A well-formed string still follows the refused header, yet the reader must not pick it up:
  // after a failure it cannot know where the next reply begins.
  EXPECT_EQ(reader.next().status, Status::kMalformed);

  // At the default limit of 64 MiB a declared length decides before any byte of the string.
  EXPECT_EQ(kMaxReplyBytes, 64u * 1024 * 1024);
  EXPECT_EQ(parse("$67108864\r\n").problem, "reply larger than 67108864 bytes");
  // The header has 11 bytes and the closing line end 2, so this length makes 67,108,863 bytes in
  // all, one below the limit.
  EXPECT_EQ(parse("$67108850\r\n").status, Status::kIncomplete);
}

std::string integers(std::size_t count) {
  std::string items;
  for (std::size_t i = 0; i < count; ++i) items += ":1\r\n";
  return items;
}

// Elements are counted over the whole tree: an array of two arrays of four makes 2 + 4 + 4 = 10,
// and a map of five pairs also makes 10. Parsed bytes are one node for each element, none for the
// outermost reply, plus the characters of each string and one for its terminator. So "+abc",
// "-ERR" and "(123" cost 4 each, and "=9\r\ntxt:hello" costs 10, as its format prefix counts as
// well.
TEST(ReplyReader, WhatARepliesParsesIntoIsLimited) {
  // Taken from the type itself, so the limits below stay exact when the size of Reply changes.
  constexpr std::size_t kNode = sizeof(Reply);
  const std::string ten_elements = "reply has more than 10 elements";
  const std::string four_nodes =
      "reply needs more than " + std::to_string(4 * kNode) + " bytes parsed";
  // A refused reply is given only up to the header that passes the limit: it must be refused
  // there, before any of the elements or bytes that header declares.
  const struct {
    std::string name;
    // Limits that a case does not name keep their defaults, so it is stopped by the one it sets.
    ReplyLimits limits;
    std::string data;
    std::string problem;  // empty: read whole
  } cases[] = {
      {"as many elements as allowed", {.elements = 10}, "*10\r\n" + integers(10), ""},
      {"one element more", {.elements = 10}, "*11\r\n", ten_elements},
      {"nested aggregates count each of their elements",
       {.elements = 10},
       "*2\r\n*4\r\n" + integers(4) + "*4\r\n" + integers(4),
       ""},
      {"nested aggregates one over",
       {.elements = 10},
       "*2\r\n*4\r\n" + integers(4) + "*5\r\n",
       ten_elements},
      {"a map counts its keys and values", {.elements = 10}, "%5\r\n" + integers(10), ""},
      {"a map one pair over", {.elements = 10}, "%6\r\n", ten_elements},
      {"attributes count though they are dropped",
       {.elements = 10},
       "|1\r\n+a\r\n+b\r\n*8\r\n" + integers(8),
       ""},
      {"attributes one over", {.elements = 10}, "|1\r\n+a\r\n+b\r\n*9\r\n", ten_elements},
      {"a push counts", {.elements = 10}, ">11\r\n", ten_elements},
      {"a declared huge length with a few bytes",
       {},
       "*4294967296\r\n",
       "reply has more than 1048576 elements"},
      {"element nodes up to the limit", {.parsed_bytes = 4 * kNode}, "*4\r\n" + integers(4), ""},
      {"one element node more", {.parsed_bytes = 4 * kNode}, "*5\r\n", four_nodes},
      {"nested nodes add up",
       {.parsed_bytes = 4 * kNode},
       "*2\r\n*2\r\n" + integers(2) + ":1\r\n",
       ""},
      {"nested nodes one over", {.parsed_bytes = 4 * kNode}, "*2\r\n*3\r\n", four_nodes},
      {"a bulk string's characters up to the limit",
       {.parsed_bytes = 11},
       "$10\r\n0123456789\r\n",
       ""},
      {"a bulk string one character over, refused by its header",
       {.parsed_bytes = 10},
       "$10\r\n",
       "reply needs more than 10 bytes parsed"},
      // Each string counts its characters and the terminator.
      {"nodes and every kind of string add up",
       {.parsed_bytes = 4 * kNode + 4 + 4 + 4 + 10},
       "*4\r\n+abc\r\n-ERR\r\n(123\r\n=9\r\ntxt:hello\r\n",
       ""},
      {"nodes and strings one over",
       {.parsed_bytes = 4 * kNode + 4 + 4 + 4 + 9},
       "*4\r\n+abc\r\n-ERR\r\n(123\r\n=9\r\n",
       "reply needs more than " + std::to_string(4 * kNode + 21) + " bytes parsed"},
      {"the default limit: the nodes of 2^20 elements and a string of 9 MB", per_reply_limits(),
       "*1048576\r\n$9000000\r\n", "reply needs more than 134217728 bytes parsed"},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, c.data.size()}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      ReplyReader reader(c.limits);
      const Fed fed = feed_in_pieces(reader, c.data + "+next\r\n", piece);
      if (c.problem.empty()) {
        ASSERT_EQ(fed.replies.size(), 2u) << fed.last.problem;
        EXPECT_EQ(fed.replies[0].used, c.data.size());
        // Also shows that the counts start anew: the string of 10 characters uses up its limit of
        // 11, and "next" needs 5 more.
        EXPECT_EQ(fed.replies[1].reply.text, "next");
      } else {
        EXPECT_TRUE(fed.replies.empty());
        EXPECT_EQ(fed.last.status, Status::kMalformed);
        EXPECT_EQ(fed.last.problem, c.problem);
      }
    }
  }

  // The limits count each reply on its own.
  ReplyReader reader(ReplyLimits{.elements = 10, .parsed_bytes = 10 * kNode});
  const std::string full = "*10\r\n" + integers(10);
  const Fed twice = feed_in_pieces(reader, full + full + "*11\r\n", 1000);
  EXPECT_EQ(twice.replies.size(), 2u);
  EXPECT_EQ(twice.last.problem, ten_elements);

  // At the default limits the nodes of as many elements as allowed fit, with a string that
  // takes the rest of the parsed bytes to the byte.
  EXPECT_EQ(kMaxReplyElements, 1024u * 1024);
  EXPECT_EQ(kMaxParsedBytes, 2 * kMaxReplyBytes);
  const std::string most = "*" + std::to_string(kMaxReplyElements) + "\r\n";
  // What the strings may take once all nodes are counted; with nodes of 120 bytes it would be 8
  // MiB. The nodes must stay below 128 bytes, since 128 * 1,048,576 is the whole limit: at that
  // size nothing is left, and above it this unsigned subtraction wraps around.
  const std::size_t rest = kMaxParsedBytes - kMaxReplyElements * kNode;
  // The terminator takes the one byte held back here, so the limit is met exactly. The array's
  // header has already counted all its nodes, although only its first element is begun.
  EXPECT_EQ(parse(most + "$" + std::to_string(rest - 1) + "\r\n").status, Status::kIncomplete);
  EXPECT_EQ(parse(most + "$" + std::to_string(rest) + "\r\n").problem,
            "reply needs more than 134217728 bytes parsed");
  EXPECT_EQ(parse("*" + std::to_string(kMaxReplyElements + 1) + "\r\n").problem,
            "reply has more than 1048576 elements");
}

TEST(ReplyReader, AnAggregateHoldsNoMoreRoomThanItsDeclaredLength) {
  for (const std::size_t count :
       {std::size_t{1}, std::size_t{9}, std::size_t{1000}, std::size_t{10'000}}) {
    SCOPED_TRACE(count);
    const ParseResult r = parse("*" + std::to_string(count) + "\r\n" + integers(count));
    ASSERT_EQ(r.status, Status::kComplete) << r.problem;
    EXPECT_EQ(r.reply.elements.size(), count);
    // A vector that grows by doubling would end with room for 16 nodes when 9 are declared. Such
    // spare room is memory that the count of parsed bytes leaves out, so the capacity has to match
    // the length.
    EXPECT_EQ(r.reply.elements.capacity(), count);
  }
}

TEST(Resp, CommandsAreArraysOfBulkStrings) {
  std::string out;
  // Lengths are in bytes and nothing is escaped: "a\r\nb" is sent as 4 raw bytes. An empty
  // argument still takes its place as "$0", or the count in the header would be wrong.
  encode_command(out, {"SET", "k", "a\r\nb", ""});
  EXPECT_EQ(out, "*4\r\n$3\r\nSET\r\n$1\r\nk\r\n$4\r\na\r\nb\r\n$0\r\n\r\n");
  const ParseResult back = parse(out);
  ASSERT_EQ(back.status, Status::kComplete);
  EXPECT_EQ(back.reply.elements[2].text, "a\r\nb");
}

}  // namespace
}  // namespace lib::redis
