/*
 * Checks the tolerant UUID rule and the comparison that goes with it. The first test settles which
 * spellings count as a UUID; the second relies on the same forms to decide whether two spellings
 * mean the same one.
 */
#include "lib/validate/lenient_uuid.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace lib::validate {
namespace {

// The length picks the form: 36 characters hyphenated, 38 with one character on each side, 45 with
// the "urn:uuid:" prefix in any case, 32 with digits alone. The outer two characters of the 38
// form are not examined, so "x" and "!" pass. Within a form the layout still counts:
// "123e4567e-89b-..." has 36 characters but a misplaced hyphen.
TEST(LenientUuid, AcceptsTheFourFormsByLength) {
  const struct {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"123E4567-E89B-12D3-A456-42661417400F", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"{123e4567-e89b-12d3-a456-426614174000}", true},
      {"x123e4567-e89b-12d3-a456-426614174000!", true},
      {"[123e4567-e89b-12d3-a456-426614174000[", true},
      {"urn:uuid:123e4567-e89b-12d3-a456-426614174000", true},
      {"URN:UUID:123e4567-e89b-12d3-a456-426614174000", true},
      {"uRn:UuId:123e4567-e89b-12d3-a456-426614174000", true},
      {"123e4567e89b12d3a456426614174000", true},
      {"ABCDEFabcdef01234567890123456789", true},
      // 37 characters: no form.
      {"{123e4567-e89b-12d3-a456-426614174000", false},
      {"123e4567-e89b-12d3-a456-4266141740000", false},
      {"", false},
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"123e4567-e89b-12d3-a456_426614174000", false},
      {"123e4567e-89b-12d3-a456-426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400 ", false},
      {" 123e4567-e89b-12d3-a456-426614174000", false},
      {"{123e4567-e89b-12d3-a456-42661417400g}", false},
      {"{123e4567e89b-12d3-a456-4266141740000}", false},
      {"urn:uuid-123e4567-e89b-12d3-a456-426614174000", false},
      {"urn:uuid:123e4567e89b12d3a456426614174000", false},
      {"123e4567e89b12d3a45642661417400-", false},
      {"123e4567e89b12d3a45642661417400", false},
      {"0x123e4567e89b12d3a45642661417400", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_lenient_uuid(c.text), c.ok);
  }
}

// For "a123e4567-...f" the length of 38 marks the outer characters as wrappers, which leaves the
// stored 36. Reading them as digits would make the two differ.
TEST(LenientUuid, SameUuidIgnoresTheSpellingButNotTheDigits) {
  constexpr std::string_view kStored = "123e4567-e89b-12d3-a456-426614174000";
  const struct {
    std::string_view sent;
    bool same;
  } cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"123E4567-E89B-12D3-A456-426614174000", true},
      {"{123e4567-e89b-12d3-a456-426614174000}", true},
      // Wrappers that are hex digits themselves are not part of the UUID.
      {"a123e4567-e89b-12d3-a456-426614174000f", true},
      {"URN:UUID:123e4567-e89b-12d3-a456-426614174000", true},
      {"123e4567e89b12d3a456426614174000", true},
      {"123e4567-e89b-12d3-a456-426614174001", false},
      {"00000000-0000-0000-0000-000000000000", false},
      {"123e4567e89b12d3a45642661417400", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    // Checked in both orders, because the result must not depend on which side holds the plain
    // spelling.
    EXPECT_EQ(same_lenient_uuid(kStored, c.sent), c.same);
    EXPECT_EQ(same_lenient_uuid(c.sent, kStored), c.same);
  }
  // Texts that are no UUID match only themselves.
  EXPECT_TRUE(same_lenient_uuid("not a uuid", "not a uuid"));
  // Ignoring case applies to UUIDs only; other texts are compared exactly.
  EXPECT_FALSE(same_lenient_uuid("not a uuid", "NOT A UUID"));
}

}  // namespace
}  // namespace lib::validate
