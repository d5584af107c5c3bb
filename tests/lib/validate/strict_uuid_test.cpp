/*
 * Checks the strict UUID rule, which knows a single spelling: lower-case hex digits in groups of
 * 8, 4, 4, 4 and 12 joined by hyphens.
 */
#include "lib/validate/strict_uuid.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

struct Case {
  std::string_view text;
  bool ok;
};

// Upper case fails even in one digit, as do braces, the URN prefix, the bare digits and a trailing
// newline. The all-zero and all-f values pass, since only the shape is judged.
TEST(StrictUuid, AcceptsOnlyTheLowerCaseHyphenatedForm) {
  const Case cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
      // Version and variant digits are not examined.
      {"123e4567-e89b-f2d3-0456-426614174000", true},
      {"123E4567-e89b-12d3-a456-426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400A", false},
      {"{123e4567-e89b-12d3-a456-426614174000}", false},
      {"urn:uuid:123e4567-e89b-12d3-a456-426614174000", false},
      {"123e4567e89b12d3a456426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400", false},
      {"123e4567-e89b-12d3-a456-4266141740000", false},
      {"123e4567-e89b-12d3-a456-426614174000\n", false},
      {" 123e4567-e89b-12d3-a456-426614174000", false},
      {"123e4567-e89b-12d3-a4560426614174000-", false},
      {"123e4567+e89b-12d3-a456-426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lib::validate::is_strict_uuid(c.text), c.ok);
  }
}

}  // namespace
