/*
 * Turns the validator's field failures into one 400 refusal, looking up each failure's operator
 * line and label in the field table.
 */
#include "rest-api/services/register_validation.hpp"

#include <vector>

#include "lib/process/output.hpp"
#include "models/validator.hpp"
#include "utils/answers.hpp"

namespace services {

std::pair<bool, std::optional<utils::ResponseError>> CheckAndValidRegisterFiled(
    const models::CreateUser& user) {
  const std::vector<lib::validate::FieldError> failures = models::ValidateCreateUser(user);
  if (failures.empty()) return {true, std::nullopt};
  utils::ResponseError refusal = utils::InvalidInput({});
  // failure.field indexes kCreateUserFields, so the table must keep the validator's numbering.
  for (const lib::validate::FieldError& failure : failures) {
    const models::RequestField<models::CreateUser>& field =
        models::kCreateUserFields[failure.field];
    if (!field.line.empty()) lib::process::print_line(field.line);
    if (!field.label.empty()) refusal.Err.Errors.emplace_back(field.label);
  }
  // Refused even when no label was added: if only the UUID fails, the error list is empty.
  return {false, std::move(refusal)};
}

}  // namespace services
