// The process-wide validator `Validate`, with the service's rule "customPassword" bound, and the
// validation of the request records whose tables declare rules.
#pragma once

#include <vector>

#include "lib/core/result.hpp"
#include "lib/validate/validator.hpp"
#include "models/requests.hpp"

namespace models {

// Creates `Validate`, binds "customPassword" to PasswordValidator and parses the rules of the
// request tables. Start-up calls it once, before serving; afterwards everything here is only
// read.
lib::Status InitValidator();

// The process-wide validator. Using it before InitValidator succeeded is an abnormal stop.
const lib::validate::Validator& Validate();

// The failing fields of a registration request, in the order of kCreateUserFields; a
// failure's `field` is its place there.
std::vector<lib::validate::FieldError> ValidateCreateUser(const CreateUser& user);

}  // namespace models
