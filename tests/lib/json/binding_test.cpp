/*
 * Checks how members of a JSON object are bound to string fields. select_field maps a member name
 * to the index of a key, and decode_strings uses a body, the keys and a parallel array of targets
 * to fill a record. The decode helper wires these up for a three-field record, so each test only
 * states a body and the record it should leave behind.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "lib/json/json.hpp"

namespace {

using lib::json::npos;

TEST(SelectField, ExactFirstThenSimpleCaseFolding) {
  // The expected numbers below are positions in this array. "Email" sits last on purpose: that
  // spelling must select 7, although "email" at 0 also matches when case is ignored, whereas
  // "EMAIL" has no exact match and takes the first folded one, 0.
  constexpr std::array<std::string_view, 8> keys{"email",   "uuid", "confirm_password", "k",
                                                 "hashOTP", "user", "\xCF\x83",         "Email"};
  // Folding works on single characters, also beyond ASCII: the Kelvin sign folds to k and the long
  // s to s. Underscores are not skipped, so "ConfirmPassword" does not find "confirm_password".
  const struct {
    std::string key;
    std::size_t selected;
  } cases[] = {
      {"email", 0},
      {"Email", 7},  // exact match wins over an earlier folded one
      {"EMAIL", 0},
      {"eMaIl", 0},
      {"UUID", 1},
      {"confirm_password", 2},
      {"CONFIRM_PASSWORD", 2},
      {"ConfirmPassword", npos},
      {"confirmpassword", npos},
      {"k", 3},
      {"K", 3},
      {"\xE2\x84\xAA", 3},  // KELVIN SIGN
      {"hashOTP", 4},
      {"hashotp", 4},
      {"HASHOTP", 4},
      {"u\xC5\xBF"
       "er",
       5},  // LATIN SMALL LETTER LONG S
      {"USER", 5},
      {"\xCE\xA3", 6},  // GREEK CAPITAL LETTER SIGMA
      {"\xCF\x82", 6},  // GREEK SMALL LETTER FINAL SIGMA
      {"PhoneNumber", npos},
      {"emai", npos},
      {"emaill", npos},
      {"", npos},
      {"e\xFFmail", npos},
      {"\xE2\x84\xAA\xE2\x84\xAA", npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.key));
    EXPECT_EQ(lib::json::select_field(c.key, keys), c.selected);
  }
}

// A three-field record in the shape the request records have.
struct Record {
  std::string email;
  std::string otp;
  std::string uuid;
};

// The keys and the field pointers are paired by position, so both arrays must keep the same order.
// The record is taken by value and returned, which lets a caller pass starting values and see
// which of them survived.
Record decode(std::string_view body, Record record = {}) {
  constexpr std::array<std::string_view, 3> keys{"email", "otp", "uuid"};
  const std::array<std::string*, 3> fields{&record.email, &record.otp, &record.uuid};
  lib::json::decode_strings(body, keys, fields);
  return record;
}

void expect_record(const Record& got, const Record& want) {
  EXPECT_EQ(got.email, want.email);
  EXPECT_EQ(got.otp, want.otp);
  EXPECT_EQ(got.uuid, want.uuid);
}

// Several bodies hold a valid "email" before the error, so a decoder that stored values as it read
// them would change e0 and fail here. The last body opens a million arrays and must fail on depth
// without exhausting the stack.
TEST(DecodeStrings, FailureOrNonObjectLeavesEveryFieldUntouched) {
  const Record before{"e0", "o0", "u0"};
  for (const std::string& body : std::initializer_list<std::string>{
           "",
           " \r\n\t",
           "[{\"email\":\"a\"}]",
           "\"email\"",
           "42",
           "true",
           "false",
           "null",
           "{\"email\":\"a\",}",
           "{\"email\":\"a\"",
           "{\"email\":\"a\",\"otp\":tru}",
           "{\"email\":\"a\",\"otp\":[1,}",
           "{\"email\":\"a\",\"otp\":\"\x01\"}",
           "\xEF\xBB\xBF{\"email\":\"a\"}",
           "{\"email\":\"a\",\"x\":" + std::string(1'000'000, '['),
       }) {
    SCOPED_TRACE(testing::PrintToString(body));
    expect_record(decode(body, before), before);
  }
}

// Only the first value of the body counts, and text after it is ignored. Among repeated names the
// last string wins, whatever its spelling, while a later number or null leaves the earlier string
// in place. Names and values are compared and stored after their escapes are decoded.
TEST(DecodeStrings, BindsMembersByTheRequestRules) {
  const struct {
    std::string body;
    Record want;
  } cases[] = {
      {"{\"email\":\"e\",\"otp\":\"123456\",\"uuid\":\"u\"}", {"e", "123456", "u"}},
      {" \n{\"email\":\"e\"} trailing [text", {"e", "", ""}},
      {"{\"email\":\"e\"}{\"email\":\"f\"}", {"e", "", ""}},
      {"{\"otp\":123456,\"email\":\"e\"}", {"e", "", ""}},
      {"{\"email\":true,\"otp\":false,\"uuid\":{\"uuid\":\"x\"}}", {"", "", ""}},
      {"{\"email\":[\"e\"],\"uuid\":\"u\"}", {"", "", "u"}},
      {"{\"email\":\"e\",\"email\":5}", {"e", "", ""}},
      {"{\"email\":\"e\",\"email\":null}", {"e", "", ""}},
      {"{\"email\":\"1\",\"email\":\"2\"}", {"2", "", ""}},
      {"{\"email\":\"1\",\"EMAIL\":\"2\"}", {"2", "", ""}},
      {"{\"Email\":\"2\",\"email\":\"1\"}", {"1", "", ""}},
      {"{\"Email\":\"e\",\"UUID\":\"u\",\"OTP\":\"o\"}", {"e", "o", "u"}},
      {"{\"e_mail\":\"e\",\"Uuid \":\"u\"}", {"", "", ""}},
      {"{\"x\":{\"email\":\"nested\"},\"y\":[\"email\",\"e\"],\"otp\":\"o\"}", {"", "o", ""}},
      {"{\"email\":\"\\u00e9\\ud83d\xFF\"}", {"\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD", "", ""}},
      {"{\"\\u0065mail\":\"escaped key\"}", {"escaped key", "", ""}},
      {"{}", {"", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    expect_record(decode(c.body), c.want);
  }
}

TEST(DecodeStrings, WrongKindKeepsAnEarlierValueFromOutside) {
  expect_record(decode("{\"otp\":7,\"uuid\":\"u\"}", {"e0", "o0", "u0"}), {"e0", "o0", "u"});
}

TEST(DecodeStrings, SkipsDeeplyNestedMembers) {
  const std::size_t max = lib::json::kMaxDepth;
  // The outer object takes one level, so max - 1 arrays inside it reach exactly the allowed depth.
  const std::string deep = std::string(max - 1, '[') + std::string(max - 1, ']');
  expect_record(decode("{\"x\":" + deep + ",\"email\":\"e\"}"), {"e", "", ""});
}

}  // namespace
