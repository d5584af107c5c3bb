/*
 * Checks that a document built from raw bytes is accepted only when its BSON structure holds, and
 * that copies and moves give separate documents. Key counts taken after each change show which
 * object the change reached.
 */
#include "lib/mongo/document.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(MongoDocument, FromBytesCopiesWellFormedDocumentsAndRefusesOthers) {
  bson_t* source = BCON_NEW("a", BCON_INT32(1), "b", "{", "c", BCON_UTF8("x"), "}");
  // The bytes are copied out first because bson_destroy frees the buffer they come from.
  const std::vector<std::uint8_t> bytes(bson_get_data(source), bson_get_data(source) + source->len);
  bson_destroy(source);

  lib::Result<lib::mongo::Document> copy = lib::mongo::Document::from_bytes(bytes);
  ASSERT_TRUE(copy.ok()) << copy.error().message;
  EXPECT_EQ(std::vector<std::uint8_t>(copy->bytes().begin(), copy->bytes().end()), bytes);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"too short", {5, 0, 0}},
      {"length beyond the bytes", {9, 0, 0, 0, 0}},
      {"missing terminator", {5, 0, 0, 0, 1}},
      {"truncated element", {8, 0, 0, 0, 0x10, 'a', 0, 0}},
  };
  // The last case declares its true length, 8, but after the name "a" one byte remains where an
  // int32 needs four.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(lib::mongo::Document::from_bytes(c.bytes).ok());
  }
}

TEST(MongoDocument, CopiesAreIndependentAndMovedFromDocumentsStayUsable) {
  lib::mongo::Document original;
  BSON_APPEND_INT32(original.get(), "n", 1);
  lib::mongo::Document copy = original;
  BSON_APPEND_INT32(copy.get(), "m", 2);
  EXPECT_EQ(bson_count_keys(original.get()), 1u);
  EXPECT_EQ(bson_count_keys(copy.get()), 2u);

  lib::mongo::Document moved = std::move(copy);
  EXPECT_EQ(bson_count_keys(moved.get()), 2u);
  // The moved-from document must still hold a valid empty bson_t, or this count and the append
  // would fail.
  EXPECT_EQ(bson_count_keys(copy.get()), 0u);  // NOLINT(bugprone-use-after-move)
  BSON_APPEND_INT32(copy.get(), "again", 3);   // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(bson_count_keys(copy.get()), 1u);
}

}  // namespace
