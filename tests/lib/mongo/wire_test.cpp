/*
 * Builds MongoDB wire messages byte by byte and holds the encoder and the two readers against
 * them. One test compares an encoded command with a message laid out by hand. The others go the
 * opposite way: message_length judges the 16-byte header, then reply_document finds the body in a
 * whole message. Replies start from a valid default, and a case changes just the fields it is
 * about.
 */
#include "lib/mongo/wire.hpp"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using lib::mongo::wire::encode_command;
using lib::mongo::wire::message_length;
using lib::mongo::wire::reply_document;

// Appends the value with its lowest byte first, as the protocol wants: 2013, or 0x7DD, becomes DD
// 07 00 00.
void PutInt32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The smallest document, {}.
const std::vector<std::uint8_t> kEmptyDocument = {5, 0, 0, 0, 0};

// The defaults describe a valid OP_MSG answer to request 7, the id the reply test passes to
// reply_document.
struct Reply {
  // Added to the true length, so that a header can claim more than the message holds.
  std::uint32_t length_delta = 0;
  std::int32_t responds_to = 7;
  std::int32_t op_code = 2013;
  std::uint32_t flags = 0;
  std::uint8_t section = 0;
  std::vector<std::uint8_t> document = kEmptyDocument;
  // Bytes after the body document, such as a checksum; they count towards the length in the
  // header.
  std::vector<std::uint8_t> trailer;
};

std::vector<std::uint8_t> Message(const Reply& reply) {
  // The body is built first because the header in front of it states the total size.
  std::vector<std::uint8_t> body;
  PutInt32(body, reply.flags);
  body.push_back(reply.section);
  body.insert(body.end(), reply.document.begin(), reply.document.end());
  body.insert(body.end(), reply.trailer.begin(), reply.trailer.end());
  std::vector<std::uint8_t> out;
  PutInt32(out, static_cast<std::uint32_t>(16 + body.size()) + reply.length_delta);
  // The reply's own request id, which the tests do not depend on.
  PutInt32(out, 99);
  PutInt32(out, static_cast<std::uint32_t>(reply.responds_to));
  PutInt32(out, static_cast<std::uint32_t>(reply.op_code));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(MongoWire, ACommandGoesOutAsOneBodySectionUnderAnOpMsgHeader) {
  bson_t* command = BCON_NEW("find", BCON_UTF8("users"), "$db", BCON_UTF8("shop"));
  const std::vector<std::uint8_t> document(bson_get_data(command),
                                           bson_get_data(command) + command->len);
  bson_destroy(command);

  const std::vector<std::uint8_t> message = encode_command(0x01020304, document);
  std::vector<std::uint8_t> expected;
  // 16 bytes of header, 4 of flags, 1 for the section kind, then the document.
  PutInt32(expected, static_cast<std::uint32_t>(16 + 4 + 1 + document.size()));
  PutInt32(expected, 0x01020304);
  PutInt32(expected, 0);
  PutInt32(expected, 2013);
  PutInt32(expected, 0);
  expected.push_back(0);
  expected.insert(expected.end(), document.begin(), document.end());
  EXPECT_EQ(message, expected);
  EXPECT_EQ(*message_length(message), message.size());
}

TEST(MongoWire, MessageLengthRefusesLengthsNoServerSends) {
  // The least length is 26: a 16-byte header, 4 bytes of flags, 1 section byte and the 5 bytes of
  // an empty document. The greatest accepted is 48,000,000. 0xffffffff would be -1 if read as a
  // signed number.
  struct Case {
    std::uint32_t length;
    bool accepted;
  } cases[] = {{26, true},         {25, false},         {0, false},
               {48'000'000, true}, {48'000'001, false}, {0xffffffffU, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<std::uint8_t> header;
    PutInt32(header, c.length);
    // Zeros fill the other three header fields, because fewer than 16 bytes are refused whatever
    // the length says.
    header.resize(16);
    const lib::Result<std::size_t> length = message_length(header);
    EXPECT_EQ(length.ok(), c.accepted);
    if (length) {
      EXPECT_EQ(*length, c.length);
    }
  }
  EXPECT_FALSE(message_length(std::vector<std::uint8_t>(15, 0)).ok());
}

TEST(MongoWire, AReplyGivesItsBodyDocumentOnlyWhenItAnswersTheRequest) {
  bson_t* body = BCON_NEW("ok", BCON_DOUBLE(1));
  const std::vector<std::uint8_t> document(bson_get_data(body), bson_get_data(body) + body->len);
  bson_destroy(body);

  // Flag bit 1 announces a checksum and flag bit 2 a further reply. The document of 40 claims 40
  // bytes where 9 follow, and the one of 4 is below the 5 that an empty document takes.
  struct Case {
    const char* name;
    Reply reply;
    bool accepted;
  } cases[] = {
      {"plain reply", {.document = document}, true},
      {"checksum after the body",
       {.flags = 1, .document = document, .trailer = {1, 2, 3, 4}},
       true},
      {"answers another request", {.responds_to = 8, .document = document}, false},
      {"not an OP_MSG", {.op_code = 1, .document = document}, false},
      {"more replies announced", {.flags = 2, .document = document}, false},
      {"starts with a document sequence", {.section = 1, .document = document}, false},
      {"bytes after the body", {.document = document, .trailer = {0}}, true},
      {"length beyond the message", {.length_delta = 1, .document = document}, false},
      {"document beyond the message", {.document = {40, 0, 0, 0, 0, 0, 0, 0, 0}}, false},
      {"document shorter than any", {.document = {4, 0, 0, 0, 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> message = Message(c.reply);
    const lib::Result<std::span<const std::uint8_t>> found = reply_document(message, 7);
    ASSERT_EQ(found.ok(), c.accepted) << (found ? "" : found.error().message);
    if (found) {
      // A span has no equality operator, hence the vector. Equality also shows that a checksum or
      // other trailing bytes are left out of the body.
      EXPECT_EQ(std::vector<std::uint8_t>(found->begin(), found->end()), document);
    }
  }
}

}  // namespace
