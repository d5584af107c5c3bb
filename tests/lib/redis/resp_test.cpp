#include "lib/redis/resp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace lib::redis {
namespace {

using Status = ParseResult::Status;
using Type = Reply::Type;

ParseResult parse(const std::string& data) { return parse_reply(data); }

TEST(Resp, ScalarReplies) {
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
  ASSERT_EQ(attributed.reply.elements.size(), 2u);
  EXPECT_EQ(attributed.reply.elements[1].integer, 2);
}

TEST(Resp, EveryPrefixOfAReplyIsIncomplete) {
  const std::string whole = "*2\r\n%1\r\n$3\r\nkey\r\n,2.5\r\n=7\r\ntxt:abc\r\n";
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(parse(whole.substr(0, n)).status, Status::kIncomplete);
  }
  EXPECT_EQ(parse(whole).status, Status::kComplete);
}

TEST(Resp, MalformedInputIsRefused) {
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
  for (std::size_t i = 0; i < kMaxNesting; ++i) allowed += "*1\r\n";
  allowed += ":1\r\n";
  EXPECT_EQ(parse(allowed).status, Status::kComplete);
}

TEST(Resp, HugeDeclaredCountsDoNotAllocateAhead) {
  EXPECT_EQ(parse("*4294967296\r\n:1\r\n").status, Status::kIncomplete);
  EXPECT_EQ(parse("%4294967296\r\n").status, Status::kIncomplete);
  EXPECT_EQ(parse("*4294967297\r\n").status, Status::kMalformed);
}

TEST(Resp, CommandsAreArraysOfBulkStrings) {
  std::string out;
  encode_command(out, {"SET", "k", "a\r\nb", ""});
  EXPECT_EQ(out, "*4\r\n$3\r\nSET\r\n$1\r\nk\r\n$4\r\na\r\nb\r\n$0\r\n\r\n");
  const ParseResult back = parse(out);
  ASSERT_EQ(back.status, Status::kComplete);
  EXPECT_EQ(back.reply.elements[2].text, "a\r\nb");
}

}  // namespace
}  // namespace lib::redis
