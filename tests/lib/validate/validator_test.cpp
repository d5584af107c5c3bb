/*
 * Covers the path from rule text to field errors. A Validator parses a table of fields, each with
 * a name, a member pointer and a comma-separated rule list, into rules for one record type;
 * validate then applies those to a record and returns the failures in table order. Custom rules
 * must be registered before the table that uses them is parsed. Malformed lists and bindings are
 * refused at parse or registration time, before a record is seen.
 */
#include "lib/validate/validator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace {

using lib::validate::Field;
using lib::validate::FieldError;
using lib::validate::Validator;

struct One {
  std::string text;
};

// Gives the tests several fields to compare with each other and to show the order of errors.
struct Three {
  std::string a;
  std::string b;
  std::string c;
};

// The failing rule's name, or nullopt when the one field passed.
std::optional<std::string> check_one(const Validator& validator, std::string_view rules,
                                     std::string text) {
  const Field<One> table[] = {{"Text", &One::text, rules}};
  auto parsed = validator.parse<One>(table);
  EXPECT_TRUE(parsed.ok()) << parsed.error().message;
  // No rule has this name, so the caller's comparison fails too and a list that does not parse
  // cannot pass for a result.
  if (!parsed) return "unparsed";
  const std::vector<FieldError> errors = parsed->validate(One{std::move(text)});
  if (errors.empty()) return std::nullopt;
  // A field reports its first failure only, so one field gives at most one error, and its index
  // must be 0.
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].field, 0u);
  EXPECT_EQ(errors[0].name, "Text");
  return errors[0].rule;
}

// Rules run from left to right, so an empty text under "required,min=2,max=3" reports "required"
// although it is also too short. The bytes e2 82 are a cut-off "€" and count as two characters,
// one for each invalid byte.
TEST(Validator, StandardRules) {
  struct Case {
    std::string_view rules;
    std::string text;
    std::optional<std::string> failed;
  };
  const Case cases[] = {
      {"required", "", "required"},
      {"required", " ", std::nullopt},
      // Lengths count characters: "é" is two bytes, "€" three, "😀" four, an invalid byte one.
      {"min=3", "ab", "min"},
      {"min=3", "abc", std::nullopt},
      {"min=3", "éé", "min"},
      {"min=3", "ééé", std::nullopt},
      {"min=3", "\xff\xfe\xfd", std::nullopt},
      {"min=0", "", std::nullopt},
      {"max=3", "abcd", "max"},
      {"max=3", "é€😀", std::nullopt},
      {"max=3", "😀😀😀😀", "max"},
      {"len=2", "é€", std::nullopt},
      {"len=2", "a", "len"},
      {"len=2", "abc", "len"},
      {"len=2", "\xe2\x82", std::nullopt},
      {"uuid", "123e4567-e89b-12d3-a456-426614174000", std::nullopt},
      {"uuid", "123E4567-E89B-12D3-A456-426614174000", "uuid"},
      {"email", "user@example.com", std::nullopt},
      {"email", "user@localhost", "email"},
      {"required,min=2,max=3", "", "required"},
      {"required,min=2,max=3", "a", "min"},
      {"required,min=2,max=3", "abcd", "max"},
      {"required,min=2,max=3", "abc", std::nullopt},
  };
  const Validator validator;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + " on " + testing::PrintToString(c.text));
    EXPECT_EQ(check_one(validator, c.rules, c.text), c.failed);
  }
}

// With "abc", "abd", "abc", A is shorter than 5, B differs from A and C differs from B, so all
// three fail. With three times "abc" only A fails: B still equals it. No Unicode normalization
// takes place, so a composed "é" differs from "e" with a combining accent.
TEST(Validator, EqfieldComparesBytesWithTheNamedField) {
  const Validator validator;
  // Backward and forward references both resolve; the named field's own result does not matter.
  const Field<Three> table[] = {
      {"A", &Three::a, "min=5"},
      {"B", &Three::b, "eqfield=A"},
      {"C", &Three::c, "eqfield=B"},
  };
  auto rules = validator.parse<Three>(table);
  ASSERT_TRUE(rules.ok()) << rules.error().message;

  struct Case {
    Three record;
    std::vector<std::string> failed_fields;
  };
  const Case cases[] = {
      {{"secret", "secret", "secret"}, {}},
      {{"secret", "Secret", "Secret"}, {"B"}},
      {{"abc", "abc", "abc"}, {"A"}},
      {{"abc", "abd", "abc"}, {"A", "B", "C"}},
      {{"é", "e\xcc\x81", "e\xcc\x81"}, {"A", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.a + "/" + c.record.b + "/" + c.record.c);
    std::vector<std::string> failed;
    for (const FieldError& e : rules->validate(c.record)) failed.push_back(e.name);
    EXPECT_EQ(failed, c.failed_fields);
  }
}

TEST(Validator, StopsAtAFieldsFirstFailureAndExaminesEveryField) {
  Validator validator;
  std::atomic<int> calls = 0;
  // The rule fails whenever it runs, so reaching it shows both in the count and as the reported
  // rule.
  ASSERT_TRUE(validator.register_rule("counted", [&](std::string_view) {
    ++calls;
    return false;
  }));
  const Field<Three> table[] = {
      {"A", &Three::a, "required,min=8,counted"},
      {"B", &Three::b, "required,counted"},
      {"C", &Three::c, "max=2,counted"},
  };
  auto rules = validator.parse<Three>(table);
  ASSERT_TRUE(rules.ok()) << rules.error().message;

  const std::vector<FieldError> errors = rules->validate(Three{"short", "", "long"});
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].field, 0u);
  EXPECT_EQ(errors[0].name, "A");
  EXPECT_EQ(errors[0].rule, "min");
  EXPECT_EQ(errors[1].field, 1u);
  EXPECT_EQ(errors[1].rule, "required");
  EXPECT_EQ(errors[2].field, 2u);
  EXPECT_EQ(errors[2].rule, "max");
  // "short" stops at min, the empty text at required and "long" at max, so no field got as far as
  // the custom rule.
  EXPECT_EQ(calls, 0);

  const std::vector<FieldError> later = rules->validate(Three{"long enough", "", "ok"});
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[0].rule, "counted");
  EXPECT_EQ(later[1].rule, "required");
  EXPECT_EQ(later[2].rule, "counted");
  // Now A has 11 characters and C has 2, so both reach the custom rule; B still stops at required.
  EXPECT_EQ(calls, 2);
}

TEST(Validator, CustomRuleReceivesTheFieldTextAndOutlivesTheValidator) {
  std::vector<std::string> seen;
  // Declared outside the block so that the parsed rules remain after the validator and the table
  // are destroyed. The callback refers to the vector above, which therefore has to outlive them.
  std::optional<lib::Result<lib::validate::RecordRules<Three>>> rules;
  {
    Validator validator;
    ASSERT_TRUE(validator.register_rule("has_x", [&](std::string_view text) {
      seen.emplace_back(text);
      return text.find('x') != std::string_view::npos;
    }));
    const Field<Three> table[] = {
        {"A", &Three::a, "has_x"},
        {"B", &Three::b, "required"},
        {"C", &Three::c, "required,has_x"},
    };
    rules.emplace(validator.parse<Three>(table));
  }
  ASSERT_TRUE(rules->ok()) << rules->error().message;
  const std::vector<FieldError> errors = (*rules)->validate(Three{"box", "b", "cat"});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].name, "C");
  EXPECT_EQ(errors[0].rule, "has_x");
  // Only A and C list the rule, so B's text never reaches it.
  EXPECT_EQ(seen, (std::vector<std::string>{"box", "cat"}));
}

// The list covers empty entries, unknown or wrongly cased names, missing, malformed or overflowing
// numbers, parameters on rules that take none, and references to absent fields. The custom rule is
// registered so that "custom=1" fails for its parameter and not as an unknown name.
TEST(Validator, RejectsBadRuleLists) {
  Validator validator;
  ASSERT_TRUE(validator.register_rule("custom", [](std::string_view) { return true; }));
  const std::string_view bad[] = {
      "",
      "required,",
      ",required",
      "required,,min=8",
      "unknown",
      "Required",
      "min",
      "min=",
      "min=abc",
      "min=-1",
      "min=+1",
      "min= 1",
      "min=1x",
      "len=1.5",
      "max=99999999999999999999999",
      "required=1",
      "uuid=strict",
      "email=",
      "eqfield",
      "eqfield=",
      "eqfield=Missing",
      "custom=1",
      "required min=1",
  };
  for (const std::string_view rules : bad) {
    SCOPED_TRACE(rules);
    const Field<One> table[] = {{"Text", &One::text, rules}};
    auto parsed = validator.parse<One>(table);
    ASSERT_FALSE(parsed.ok());
    // The message has to quote the field's name, so that whoever wrote the table can find the bad
    // entry.
    EXPECT_NE(parsed.error().message.find("\"Text\""), std::string::npos) << parsed.error().message;
  }

  // Field names must be unique; with two fields called A, "eqfield=A" would have no single target.
  const Field<Three> twice[] = {{"A", &Three::a, "required"}, {"A", &Three::b, "required"}};
  EXPECT_FALSE(validator.parse<Three>(twice).ok());
}

// Names are resolved while parsing. The failed attempt leaves the validator usable: the same table
// parses once the rule is registered.
TEST(Validator, CustomRuleMustBeBoundBeforeParsing) {
  Validator validator;
  const Field<One> table[] = {{"Text", &One::text, "later"}};
  EXPECT_FALSE(validator.parse<One>(table).ok());
  ASSERT_TRUE(validator.register_rule("later", [](std::string_view) { return true; }));
  EXPECT_TRUE(validator.parse<One>(table).ok());
}

// A name is refused if it is empty, contains a blank or one of the list's own separators "," and
// "=", or is already taken by a built-in or an earlier binding. "customPassword" is bound first to
// provoke the last case, and "empty" has a valid name but a null rule.
TEST(Validator, RejectsBadBindings) {
  Validator validator;
  const auto yes = [](std::string_view) { return true; };
  ASSERT_TRUE(validator.register_rule("customPassword", yes));
  struct Case {
    std::string name;
    lib::validate::CustomRule rule;
  };
  const Case cases[] = {
      {"", yes},    {"two words", yes},      {"a,b", yes},
      {"a=b", yes}, {"required", yes},       {"eqfield", yes},
      {"min", yes}, {"customPassword", yes}, {"empty", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(validator.register_rule(c.name, c.rule).ok());
  }
}

}  // namespace
