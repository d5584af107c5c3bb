// Declarative validation of records of text fields: a record declares each field once, with a
// rule list such as "required,min=8,max=20"; the lists are parsed once and reused by every check.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/result.hpp"

namespace lib::validate {

// A rule bound by name; it receives the text of the field under test and nothing else.
using CustomRule = std::function<bool(std::string_view text)>;

// A field of Record as its table declares it. Rules are separated by ","; a rule's parameter
// follows "=". Standard rules: "required" (not empty), "min=N", "max=N", "len=N" (counted in
// characters, an invalid UTF-8 byte counting as one), "uuid", "email", "eqfield=<Field>" (the
// same bytes as the named field of the same record).
template <class Record>
struct Field {
  std::string_view name;
  std::string Record::*member;
  std::string_view rules;
};

// A field that failed: its place in the table, its name, and the name of the first rule it
// failed, without the parameter ("min", "customPassword").
struct FieldError {
  std::size_t field;
  std::string name;
  std::string rule;
};

namespace detail {

struct Table;

struct FieldSpec {
  std::string_view name;
  std::string_view rules;
};

// values[i] is the text of the table's field i; there is one value per field.
std::vector<FieldError> check(const Table& table, std::span<const std::string_view> values);

}  // namespace detail

// The parsed rules of one record type. Immutable, so concurrent validations may share it.
template <class Record>
class RecordRules {
 public:
  // Examines every field in table order, each field's rules from left to right, and stops at a
  // field's first failing rule. An empty result means the record passed.
  std::vector<FieldError> validate(const Record& record) const {
    std::vector<std::string_view> values;
    values.reserve(members_.size());
    for (const auto member : members_) values.emplace_back(record.*member);
    return detail::check(*table_, values);
  }

 private:
  friend class Validator;
  RecordRules(std::shared_ptr<const detail::Table> table,
              std::vector<std::string Record::*> members)
      : table_(std::move(table)), members_(std::move(members)) {}

  std::shared_ptr<const detail::Table> table_;
  std::vector<std::string Record::*> members_;
};

// Holds the custom rules and parses record tables against them. Bind every custom rule before
// parsing the tables that use it; a parsed table keeps the rules it resolved.
class Validator {
 public:
  // Fails when the name is empty, holds anything but ASCII letters, digits and "_", is a
  // standard rule's name or is already bound, or when the rule is empty.
  Status register_rule(std::string name, CustomRule rule);

  // Fails, naming the field, on an empty rule, an unknown rule name, a parameter missing where
  // one is needed or given where none is taken, a bound that is not a whole number, an
  // "eqfield" naming no field of the table, and a field name declared twice.
  template <class Record>
  Result<RecordRules<Record>> parse(std::span<const Field<Record>> table) const {
    std::vector<detail::FieldSpec> specs;
    std::vector<std::string Record::*> members;
    specs.reserve(table.size());
    members.reserve(table.size());
    for (const Field<Record>& field : table) {
      specs.push_back({field.name, field.rules});
      members.push_back(field.member);
    }
    Result<std::shared_ptr<const detail::Table>> parsed = parse_table(specs);
    if (!parsed) return parsed.error();
    return RecordRules<Record>(std::move(parsed).value(), std::move(members));
  }

 private:
  Result<std::shared_ptr<const detail::Table>> parse_table(
      std::span<const detail::FieldSpec> specs) const;

  std::map<std::string, std::shared_ptr<const CustomRule>, std::less<>> custom_;
};

}  // namespace lib::validate
