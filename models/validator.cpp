/*
 * Builds the validator and the parsed registration rules at start-up, then gives read-only access
 * to both. InitValidator has to succeed first: it fills g_validation only once the custom rule is
 * bound and the table parsed, so after a failed first call the accessors still stop the process
 * instead of using a half-built validator.
 */
#include "models/validator.hpp"

#include <array>
#include <cstddef>
#include <optional>

#include "lib/process/logger.hpp"
#include "models/password_validator.hpp"

namespace models {

namespace {

// The validator's view of a request table: each field's name, member and rule list.
template <class Record, std::size_t N>
std::array<lib::validate::Field<Record>, N> RuleTable(
    const std::array<RequestField<Record>, N>& table) {
  std::array<lib::validate::Field<Record>, N> rules;
  for (std::size_t i = 0; i < N; ++i) {
    rules[i] = {table[i].name, table[i].member, table[i].rules};
  }
  return rules;
}

struct Validation {
  lib::validate::Validator validator;
  lib::validate::RecordRules<CreateUser> create_user;
};

// Written once by InitValidator before serving, read without locks afterwards.
std::optional<Validation> g_validation;

const Validation& validation() {
  if (!g_validation) lib::process::abnormal_stop("validator used before start-up created it");
  return *g_validation;
}

}  // namespace

lib::Status InitValidator() {
  lib::validate::Validator validator;
  // Bound before the parse below, because the Password row of kCreateUserFields names
  // customPassword in its rule list.
  if (lib::Status bound = validator.register_rule("customPassword", PasswordValidator); !bound) {
    return bound;
  }
  lib::Result<lib::validate::RecordRules<CreateUser>> create_user =
      validator.parse<CreateUser>(RuleTable(kCreateUserFields));
  if (!create_user) return create_user.error();
  // Both parts are stored together, so a validator is never visible without its parsed rules.
  g_validation.emplace(Validation{std::move(validator), std::move(create_user).value()});
  return {};
}

const lib::validate::Validator& Validate() { return validation().validator; }

std::vector<lib::validate::FieldError> ValidateCreateUser(const CreateUser& user) {
  return validation().create_user.validate(user);
}

}  // namespace models
