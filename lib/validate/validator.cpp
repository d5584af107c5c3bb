/*
 * Turns each field's rule list into a table of resolved rules, then runs a record's texts through
 * it. Parsing does the work that can be refused: names become kinds or shared functions, bounds
 * become numbers and field references become indexes, so checking needs no lookup by name. Specs,
 * table fields and values share one order, so an index means the same field in each. Custom rules
 * are looked up during parsing and must be registered before it.
 */
#include "lib/validate/validator.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "lib/core/utf8.hpp"
#include "lib/validate/email.hpp"
#include "lib/validate/strict_uuid.hpp"

namespace lib::validate {

namespace detail {

struct Rule {
  enum class Kind { required, min, max, len, uuid, email, eqfield, custom };
  Kind kind;
  std::string tag;
  std::size_t operand = 0;  // the bound of min/max/len, the other field's index for eqfield
  std::shared_ptr<const CustomRule> custom;
};

struct TableField {
  std::string name;
  std::vector<Rule> rules;
};

struct Table {
  std::vector<TableField> fields;
};

namespace {

// Length bounds are inclusive and count characters: a three-character text of six bytes fails
// min=4. Empty text gets no exemption, so a field ruled only "uuid" or "email" must still be
// filled.
bool passes(const Rule& rule, std::string_view text, std::span<const std::string_view> values) {
  switch (rule.kind) {
    case Rule::Kind::required:
      return !text.empty();
    case Rule::Kind::min:
      return utf8::length(text) >= rule.operand;
    case Rule::Kind::max:
      return utf8::length(text) <= rule.operand;
    case Rule::Kind::len:
      return utf8::length(text) == rule.operand;
    case Rule::Kind::uuid:
      return is_strict_uuid(text);
    case Rule::Kind::email:
      return is_email(text);
    case Rule::Kind::eqfield:
      // parse_table took operand from a name found in the same table, so it is in range as long as
      // values holds one text per field.
      return text == values[rule.operand];
    case Rule::Kind::custom:
      return (*rule.custom)(text);
  }
  return false;
}

}  // namespace

std::vector<FieldError> check(const Table& table, std::span<const std::string_view> values) {
  std::vector<FieldError> errors;
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    const TableField& field = table.fields[i];
    const auto failed = std::find_if(field.rules.begin(), field.rules.end(),
                                     [&](const Rule& r) { return !passes(r, values[i], values); });
    // The strings are copied, so the errors do not depend on the table's lifetime.
    if (failed != field.rules.end()) errors.push_back({i, field.name, failed->tag});
  }
  return errors;
}

}  // namespace detail

namespace {

using detail::Rule;

struct StandardRule {
  std::string_view name;
  Rule::Kind kind;
};

constexpr StandardRule kStandard[] = {
    {"required", Rule::Kind::required}, {"min", Rule::Kind::min},   {"max", Rule::Kind::max},
    {"len", Rule::Kind::len},           {"uuid", Rule::Kind::uuid}, {"email", Rule::Kind::email},
    {"eqfield", Rule::Kind::eqfield},
};

std::optional<Rule::Kind> standard_kind(std::string_view name) {
  for (const StandardRule& rule : kStandard) {
    if (rule.name == name) return rule.kind;
  }
  return std::nullopt;
}

// These characters leave out "," and "=", at which parse_table would split a name.
bool valid_rule_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Error field_error(std::string_view field, std::string_view what) {
  return Error::InvalidArgument("field \"" + std::string(field) + "\": " + std::string(what));
}

// For an unsigned type from_chars takes no sign or blank, and it stops at the first non-digit, so
// "8x" is refused by the end check. A number too large for size_t comes back as an error code.
std::optional<std::size_t> whole_number(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Status Validator::register_rule(std::string name, CustomRule rule) {
  if (!valid_rule_name(name)) return Error::InvalidArgument("invalid rule name \"" + name + "\"");
  // Parsing tries the standard names first, so a custom rule under one of them would never be
  // reached.
  if (standard_kind(name))
    return Error::InvalidArgument("rule \"" + name + "\" is a standard rule");
  if (!rule) return Error::InvalidArgument("rule \"" + name + "\" has no function");
  if (custom_.contains(name))
    return Error::InvalidArgument("rule \"" + name + "\" is already bound");
  // Shared ownership lets a parsed table keep the function alive after the Validator is gone.
  custom_.emplace(std::move(name), std::make_shared<const CustomRule>(std::move(rule)));
  return {};
}

Result<std::shared_ptr<const detail::Table>> Validator::parse_table(
    std::span<const detail::FieldSpec> specs) const {
  auto table = std::make_shared<detail::Table>();
  const auto index_of = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < specs.size(); ++i) {
      if (specs[i].name == name) return i;
    }
    return std::nullopt;
  };
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const detail::FieldSpec& spec = specs[i];
    // index_of returns the first match, so a repeated name yields an earlier index: for fields a,
    // b, a the third gives 0, not 2.
    if (index_of(spec.name) != i) return field_error(spec.name, "declared twice");
    detail::TableField field{std::string(spec.name), {}};
    std::string_view rest = spec.rules;
    // Each turn takes the text up to the next comma. An empty list or a trailing comma leaves an
    // empty token, which is refused.
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view token = rest.substr(0, comma);
      const std::size_t equals = token.find('=');
      const std::string_view name = token.substr(0, equals);
      const bool has_param = equals != std::string_view::npos;
      const std::string_view param = has_param ? token.substr(equals + 1) : std::string_view();
      if (name.empty()) {
        return field_error(spec.name, "empty rule in \"" + std::string(spec.rules) + "\"");
      }
      Rule rule{Rule::Kind::custom, std::string(name), 0, nullptr};
      if (const auto kind = standard_kind(name)) {
        rule.kind = *kind;
      } else if (const auto bound = custom_.find(name); bound != custom_.end()) {
        rule.custom = bound->second;
      } else {
        return field_error(spec.name, "unknown rule \"" + std::string(name) + "\"");
      }
      const bool takes_param = rule.kind == Rule::Kind::min || rule.kind == Rule::Kind::max ||
                               rule.kind == Rule::Kind::len || rule.kind == Rule::Kind::eqfield;
      // "required=" fails here, while "min=" passes with an empty parameter and is refused by
      // whole_number below.
      if (has_param != takes_param) {
        return field_error(spec.name,
                           "rule \"" + rule.tag +
                               (takes_param ? "\" needs a parameter" : "\" takes no parameter"));
      }
      if (rule.kind == Rule::Kind::eqfield) {
        // The search covers all specs, so eqfield may name a field declared later.
        const auto other = index_of(param);
        if (!other) {
          return field_error(spec.name, "eqfield names no field \"" + std::string(param) + "\"");
        }
        rule.operand = *other;
      } else if (takes_param) {
        const auto bound = whole_number(param);
        if (!bound) {
          return field_error(spec.name, "rule \"" + rule.tag + "\" needs a whole number, got \"" +
                                            std::string(param) + "\"");
        }
        rule.operand = *bound;
      }
      field.rules.push_back(std::move(rule));
      // Must come before remove_prefix: with no comma left, npos + 1 wraps to 0 and the same token
      // would be parsed without end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    table->fields.push_back(std::move(field));
  }
  return std::shared_ptr<const detail::Table>(std::move(table));
}

}  // namespace lib::validate
