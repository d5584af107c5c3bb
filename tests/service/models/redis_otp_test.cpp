/*
 * Checks the JSON text of a RedisOTP in both directions. Reading reports no failure: what cannot
 * be read is left at zero or empty, so a caller cannot tell it from a stored zero. The tables run
 * through expect_cases into expect_record, which compares all five fields, so each row also proves
 * that the fields it does not mention stayed untouched.
 */
#include "models/redis_otp.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>

namespace {

using models::RedisOTP;

// The created date is signed and the counter unsigned, so each is tested against the limits of its
// own type.
constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kMaxUint64 = std::numeric_limits<std::uint64_t>::max();

// The checks do not stop at the first difference, so one run shows every field that is wrong.
void expect_record(const RedisOTP& got, const RedisOTP& want) {
  EXPECT_EQ(got.Email, want.Email);
  EXPECT_EQ(got.User, want.User);
  EXPECT_EQ(got.CreatedDate, want.CreatedDate);
  EXPECT_EQ(got.Counter, want.Counter);
  EXPECT_EQ(got.HashOTP, want.HashOTP);
}

// The rows fill want by position: email, user, created date, counter, hash.
struct StoredCase {
  std::string stored;
  RedisOTP want;
};

void expect_cases(std::initializer_list<StoredCase> cases) {
  for (const StoredCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.stored));
    expect_record(models::ReadRedisOTP(c.stored), c.want);
  }
}

TEST(ReadRedisOTP, ReadsAWellFormedRecord) {
  expect_record(
      models::ReadRedisOTP(
          R"( {"email":"a@x.io","user":"ann","created_date":1700000000,"counter":42,"hashOTP":"h"} )"),
      {"a@x.io", "ann", 1700000000, 42, "h"});
}

// The text must be one complete object, with at most white space around it. In {"counter":5} x the
// member is well formed, yet the trailing x discards it and the counter stays 0.
TEST(ReadRedisOTP, TextThatIsNotOneJsonObjectReadsAllZero) {
  for (const std::string& stored : std::initializer_list<std::string>{
           "", "   ", "not json", R"({"counter":5)", R"({"counter":5} x)",
           R"({"counter":5}{"counter":6})", R"([{"counter":5}])", "null", R"("counter")", "5",
           "\xEF\xBB\xBF{\"counter\":5}"}) {
    SCOPED_TRACE(testing::PrintToString(stored));
    expect_record(models::ReadRedisOTP(stored), {});
  }
}

// Numbers must be written as plain integers: 1700000000.0 and 1E1 are refused although their
// values are whole. A value past the limit is dropped, not wrapped or clamped:
// 18446744073709551615 is kept, and one more leaves 0. The other members of the same object are
// still read.
TEST(ReadRedisOTP, MemberThatDoesNotFitLeavesOnlyItsFieldAtZero) {
  expect_cases({
      {R"({"created_date":"1700000000","counter":7})", {"", "", 0, 7, ""}},
      {R"({"created_date":1700000000.0,"counter":7.5})", {"", "", 0, 0, ""}},
      {R"({"created_date":17e8,"counter":1E1})", {"", "", 0, 0, ""}},
      {R"({"created_date":null,"counter":null,"email":null})", {}},
      {R"({"counter":-1,"created_date":-5})", {"", "", -5, 0, ""}},
      {R"({"counter":-0,"created_date":-0})", {}},
      {R"({"counter":18446744073709551615})", {"", "", 0, kMaxUint64, ""}},
      {R"({"counter":18446744073709551616})", {}},
      {R"({"created_date":9223372036854775807})", {"", "", kMaxInt64, 0, ""}},
      {R"({"created_date":9223372036854775808})", {}},
      {R"({"created_date":-9223372036854775808})", {"", "", kMinInt64, 0, ""}},
      {R"({"created_date":-9223372036854775809})", {}},
      {R"({"counter":true,"created_date":[1],"user":{"u":1}})", {}},
      {R"({"email":5,"user":false,"hashOTP":"h","counter":3})", {"", "", 0, 3, "h"}},
  });
}

// Only letter case is ignored, so createdDate does not match created_date. Names inside nested
// objects and arrays do not bind.
TEST(ReadRedisOTP, BindsMembersExactlyThenIgnoringCase) {
  expect_cases({
      {R"({"Counter":9})", {"", "", 0, 9, ""}},
      {R"({"COUNTER":9,"Created_Date":4,"EMAIL":"e","User":"u","hashotp":"h"})",
       {"e", "u", 4, 9, "h"}},
      {R"({"createdDate":4,"hash_otp":"h","count":1})", {}},
      {R"({"counter":4,"extra":{"counter":9},"list":[{"counter":8}]})", {"", "", 0, 4, ""}},
  });
}

// Members apply in the order of the text, so "Counter" replaces an earlier exact "counter".
TEST(ReadRedisOTP, LaterMemberWins) {
  expect_cases({
      {R"({"counter":1,"counter":2})", {"", "", 0, 2, ""}},
      {R"({"counter":1,"Counter":2})", {"", "", 0, 2, ""}},
      {R"({"counter":"x","counter":3})", {"", "", 0, 3, ""}},
      {R"({"email":"a","email":"b"})", {"b", "", 0, 0, ""}},
      // A later member that does not fit stores nothing, as in the request decoding.
      {R"({"counter":3,"counter":-1})", {"", "", 0, 3, ""}},
  });
}

// The stray byte 0xFF and the unpaired surrogate escape each become U+FFFD, the bytes EF BF BD,
// and the rest of the text is kept.
TEST(ReadRedisOTP, TextFieldsCarryReplacementForInvalidUtf8) {
  expect_record(models::ReadRedisOTP("{\"email\":\"a\xFF@x.io\",\"user\":\"\\ud800\"}"),
                {"a\xEF\xBF\xBD@x.io", "\xEF\xBF\xBD", 0, 0, ""});
}

TEST(EncodeRedisOTP, EveryMemberInKeyOrderAndReadBackUnchanged) {
  const struct {
    RedisOTP record;
    std::string stored;
  } cases[] = {
      {{"a@x.io", "ann", 1700000000, 42, "h"},
       R"({"email":"a@x.io","user":"ann","created_date":1700000000,"counter":42,"hashOTP":"h"})"},
      {{}, R"({"email":"","user":"","created_date":0,"counter":0,"hashOTP":""})"},
      {{"\"q\"<x>@x.io", "", kMinInt64, kMaxUint64, ""},
       R"({"email":"\"q\"\u003cx\u003e@x.io","user":"","created_date":-9223372036854775808,)"
       R"("counter":18446744073709551615,"hashOTP":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(models::EncodeRedisOTP(c.record), c.stored);
    expect_record(models::ReadRedisOTP(c.stored), c.record);
  }
}

}  // namespace
