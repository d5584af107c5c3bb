// The process-wide validator `Validate`, with the service's rule "customPassword" bound, and the
// rule tables of the validated request records.
#pragma once

#include <array>
#include <vector>

#include "lib/core/result.hpp"
#include "lib/validate/validator.hpp"
#include "models/requests.hpp"

namespace models {

// CreateUser's fields in the order they are examined, each with its rule list.
inline constexpr std::array<lib::validate::Field<CreateUser>, 6> kCreateUserFields{{
    {"Username", &CreateUser::Username, "required,min=8,max=20"},
    {"UUID", &CreateUser::UUID, "required,uuid"},
    {"Email", &CreateUser::Email, "required,email"},
    {"Password", &CreateUser::Password, "required,min=8,max=20,customPassword"},
    {"ConfirmPassword", &CreateUser::ConfirmPassword, "required,eqfield=Password"},
    {"PhoneNumber", &CreateUser::PhoneNumber, "required,len=10"},
}};

// Creates `Validate`, binds "customPassword" to PasswordValidator and parses the rule tables.
// Start-up calls it once, before serving; afterwards everything here is only read.
lib::Status InitValidator();

// The process-wide validator. Using it before InitValidator succeeded is an abnormal stop.
const lib::validate::Validator& Validate();

// The failing fields of a registration request, in field order.
std::vector<lib::validate::FieldError> ValidateCreateUser(const CreateUser& user);

}  // namespace models
