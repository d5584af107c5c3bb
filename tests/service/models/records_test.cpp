/*
 * Checks how pre-user and user records become BSON documents and how such documents are read back.
 * The encode tests compare canonical JSON text, or look at one value through an iterator, because
 * key order and BSON type matter as much as the values. The read tests start from documents built
 * out of JSON and compare either the resulting fields or the exact error message. Round trips
 * connect the two directions and show what is lost on the way, which is the part of a time below
 * one millisecond.
 */
#include "models/records.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "tests/support/documents.hpp"
#include "tests/support/sample_records.hpp"

namespace {

using models::PreusersMongo;
using models::Time;
using models::UsersMongo;
using std::chrono::microseconds;
using test::At;
using test::Json;
using test::SamplePreuser;

// Canonical mode spells out the BSON type, so an int32 prints as $numberInt and cannot pass for an
// int64. libbson allocates the text, so it is copied into the string before bson_free releases it.
std::string CanonicalJson(const lib::mongo::Document& document) {
  char* text = bson_as_canonical_extended_json(document.get(), nullptr);
  std::string out(text);
  bson_free(text);
  return out;
}

TEST(RecordsEncode, FreshPreuserHasItsKeysInOrderWithExactTypesAndNoId) {
  EXPECT_EQ(CanonicalJson(models::EncodePreusersMongo(SamplePreuser())),
            R"({ "username" : "ann", "uuid" : "6ba7b810-9dad-11d1-80b4-00c04fd430c8", )"
            R"("email" : "Ann@Example.test", "hash_password" : "$2a$10$abcdefghijklmnopqrstuv", )"
            R"("phone_number" : "", )"
            R"("created_date" : { "$date" : { "$numberLong" : "1700000000123" } }, )"
            R"("update_date" : { "$date" : { "$numberLong" : "1700000000122" } }, )"
            R"("verify_sent_count" : { "$numberInt" : "1" } })");

  PreusersMongo with_id = SamplePreuser();
  // The twelve bytes print as 24 hex digits in the same order: 0x65, 0x5e, 0x1a give 655e1a and
  // the last byte gives the final 01.
  with_id.ID = {0x65, 0x5e, 0x1a, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  const std::string encoded = CanonicalJson(models::EncodePreusersMongo(with_id));
  // With a start position of 0, rfind can match only at the very beginning, so a result of 0 means
  // that _id is the first key.
  EXPECT_EQ(encoded.rfind(R"({ "_id" : { "$oid" : "655e1a000000000000000001" }, "username" : )", 0),
            0u)
      << encoded;
}

// The whole text is compared, so an added uuid key, a missing key or a changed order fails the
// test just as a wrong value does.
TEST(RecordsEncode, UserHasNoUuidAndAnActiveBoolean) {
  EXPECT_EQ(CanonicalJson(models::EncodeUsersMongo(test::SampleUser())),
            R"({ "username" : "ann", "email" : "ann@x.test", "hash_password" : "h", )"
            R"("phone_number" : "+1", "active" : true, )"
            R"("created_date" : { "$date" : { "$numberLong" : "5" } }, )"
            R"("update_date" : { "$date" : { "$numberLong" : "6" } }, )"
            R"("verify_sent_count" : { "$numberInt" : "3" } })");

  // Zero values are still written.
  EXPECT_EQ(CanonicalJson(models::EncodeUsersMongo(UsersMongo{})),
            R"({ "username" : "", "email" : "", "hash_password" : "", "phone_number" : "", )"
            R"("active" : false, "created_date" : { "$date" : { "$numberLong" : "0" } }, )"
            R"("update_date" : { "$date" : { "$numberLong" : "0" } }, )"
            R"("verify_sent_count" : { "$numberInt" : "0" } })");
}

// The rounding goes towards the past, not towards zero, which differs only before the epoch: -1
// microsecond is stored as -1 ms where truncation would give 0, and -1001 microseconds as -2 ms.
// After the epoch, 999600 microseconds become 999 ms and are not rounded up to the next second.
TEST(RecordsEncode, TimesDropTheirSubMillisecondPartRoundingDown) {
  struct Case {
    Time time;
    std::int64_t stored;
  } cases[] = {
      {Time(std::chrono::seconds(1700000000) + microseconds(999600)), 1700000000999},
      {Time(microseconds(999)), 0},
      {Time(microseconds(-1)), -1},
      {Time(microseconds(-1000)), -1},
      {Time(microseconds(-1001)), -2},
      {Time(std::chrono::seconds(-1) - microseconds(500)), -1001},
      {Time{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(models::DateTimeMillis(c.time), c.stored);
    PreusersMongo record;
    record.UpdateDate = c.time;
    // The same time also goes through a full document, so the encoder and DateTimeMillis are held
    // to the same rounding.
    lib::Result<PreusersMongo> back =
        models::ReadPreusersMongo(models::EncodePreusersMongo(record));
    ASSERT_TRUE(back.ok()) << back.error().message;
    // The expected time is rebuilt from the stored milliseconds and not taken from c.time, whose
    // finer part does not come back.
    EXPECT_EQ(back->UpdateDate, At(c.stored));
  }
}

// The value alone picks the width: 2147483647 is still written as an int32, 2147483648 becomes an
// int64, and the same holds one step below the negative limit.
TEST(RecordsEncode, CountIsA32BitIntegerWheneverItFits) {
  struct Case {
    std::int64_t count;
    bson_type_t type;
  } cases[] = {
      {1, BSON_TYPE_INT32},
      {std::numeric_limits<std::int32_t>::max(), BSON_TYPE_INT32},
      {std::numeric_limits<std::int32_t>::min(), BSON_TYPE_INT32},
      {std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1, BSON_TYPE_INT64},
      {std::int64_t{std::numeric_limits<std::int32_t>::min()} - 1, BSON_TYPE_INT64},
      {std::numeric_limits<std::int64_t>::max(), BSON_TYPE_INT64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    UsersMongo user;
    user.VerifySentCount = c.count;
    const lib::mongo::Document encoded = models::EncodeUsersMongo(user);
    bson_iter_t iter;
    // The iterator points into the buffer of encoded, which must therefore outlive it. The
    // assertion stops the test when the key is missing, since there would be no value to inspect.
    ASSERT_TRUE(bson_iter_init_find(&iter, encoded.get(), "verify_sent_count"));
    EXPECT_EQ(bson_iter_type(&iter), c.type);
    // This call widens an int32, so one comparison serves both types.
    EXPECT_EQ(bson_iter_as_int64(&iter), c.count);
    lib::Result<UsersMongo> back = models::ReadUsersMongo(encoded);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->VerifySentCount, c.count);
  }
}

// Setting an ID makes the round trip cover _id too. The dates can compare equal only when the
// sample's times are whole milliseconds.
TEST(RecordsRead, RoundTripKeepsEveryField) {
  PreusersMongo record = SamplePreuser();
  record.ID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  lib::Result<PreusersMongo> back = models::ReadPreusersMongo(models::EncodePreusersMongo(record));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->ID, record.ID);
  EXPECT_EQ(back->Username, record.Username);
  EXPECT_EQ(back->UUID, record.UUID);
  EXPECT_EQ(back->Email, record.Email);
  EXPECT_EQ(back->HashPassword, record.HashPassword);
  EXPECT_EQ(back->PhoneNumber, record.PhoneNumber);
  EXPECT_EQ(back->CreatedDate, record.CreatedDate);
  EXPECT_EQ(back->UpdateDate, record.UpdateDate);
  EXPECT_EQ(back->VerifySentCount, record.VerifySentCount);
}

// A key that is not valid UTF-8, which the JSON reader would refuse to build.
lib::mongo::Document InvalidUtf8Key() {
  lib::mongo::Document stored;
  // Both lengths are explicit: 6 covers the five letters of "email" and the byte 0xFF, and 1
  // covers the value "a".
  bson_append_utf8(stored.get(), "email\xFF", 6, "a", 1);
  return stored;
}

TEST(RecordsRead, KeysMatchExactlyThenInLowerCaseAndOthersAreSkipped) {
  struct Case {
    const char* name;
    lib::mongo::Document stored;
    std::string email;
    std::string username;
    std::int64_t count;
  } cases[] = {
      {"exact keys", Json(R"({"email": "a", "username": "u", "verify_sent_count": 2})"), "a", "u",
       2},
      {"upper case keys", Json(R"({"EMAIL": "a", "UserName": "u", "Verify_Sent_Count": 3})"), "a",
       "u", 3},
      {"dotted capital I lowers to i", Json("{\"EMA\xC4\xB0L\": \"a\"}"), "a", "", 0},
      {"later duplicate wins", Json(R"({"email": "first", "Email": "second"})"), "second", "", 0},
      {"unknown keys skipped", Json(R"({"extra": {"x": [1, 2]}, "e-mail": 5, "email": "a"})"), "a",
       "", 0},
      {"absent keys stay zero", Json(R"({})"), "", "", 0},
      {"null reads as zero", Json(R"({"email": null, "verify_sent_count": null})"), "", "", 0},
      {"64-bit count", Json(R"({"verify_sent_count": {"$numberLong": "5000000000"}})"), "", "",
       5000000000},
      {"invalid UTF-8 key matches nothing", InvalidUtf8Key(), "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib::Result<PreusersMongo> read = models::ReadPreusersMongo(c.stored);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(read->Email, c.email);
    EXPECT_EQ(read->Username, c.username);
    EXPECT_EQ(read->VerifySentCount, c.count);
    // No row holds created_date, so the field must keep its zero time whatever else was read.
    EXPECT_EQ(read->CreatedDate, Time{});
  }
}

// The message quotes the key as the document spells it, hence "Email" in the second row, then
// names the type the field needs. Nothing is converted: 1.0 is refused as a count although it is
// whole. The largest int64 in milliseconds does not fit into the finer-grained Time, and this is
// reported as an error instead of wrapping around.
TEST(RecordsRead, AValueOfAnotherTypeFailsTheRead) {
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {R"({"email": 5})", R"(models: cannot read BSON 32-bit integer into field "email" (string))"},
      {R"({"Email": true})", R"(models: cannot read BSON boolean into field "Email" (string))"},
      {R"({"created_date": "2024-01-01"})",
       R"(models: cannot read BSON string into field "created_date" (UTC date-time))"},
      {R"({"verify_sent_count": 1.0})",
       R"(models: cannot read BSON double into field "verify_sent_count" (integer))"},
      {R"({"_id": "655e1a000000000000000001"})",
       R"(models: cannot read BSON string into field "_id" (ObjectId))"},
      {R"({"active": 1})",
       R"(models: cannot read BSON 32-bit integer into field "active" (boolean))"},
      {R"({"update_date": {"$date": {"$numberLong": "9223372036854775807"}}})",
       R"(models: UTC date-time of field "update_date" is out of the representable range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    lib::Result<UsersMongo> read = models::ReadUsersMongo(Json(c.json));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, c.message);
  }
  // "uuid" is no field of a user, so its type does not matter there.
  EXPECT_TRUE(models::ReadUsersMongo(Json(R"({"uuid": 5})")).ok());
  // A pre-user does have this field, so the same document fails here.
  EXPECT_FALSE(models::ReadPreusersMongo(Json(R"({"uuid": 5})")).ok());
}

// This reader is stricter than the record readers and reports no error. "Verify_sent_count" and an
// int64 of 7 both give 0 here, while ReadPreusersMongo accepts a key in another case and a 64-bit
// count. A result of 0 can therefore mean a stored zero, a missing key or a value of another type.
TEST(RecordsRead, RawCountIsTheExactKeysInt32OrZero) {
  struct Case {
    const char* json;
    std::int32_t count;
  } cases[] = {
      {R"({"verify_sent_count": 7})", 7},
      {R"({"verify_sent_count": -3})", -3},
      {R"({})", 0},
      {R"({"Verify_sent_count": 7})", 0},
      {R"({"verify_sent_count": {"$numberLong": "7"}})", 0},
      {R"({"verify_sent_count": "7"})", 0},
      {R"({"verify_sent_count": 7.0})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(models::ReadVerifySentCount(Json(c.json)), c.count);
  }
}

}  // namespace
