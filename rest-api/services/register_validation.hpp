// The input check of a registration request: runs `Validate` over the decoded CreateUser and
// builds the "InvalidInput" refusal the registration endpoint writes.
#pragma once

#include <optional>
#include <utility>

#include "models/requests.hpp"
#include "utils/restapiType.hpp"

namespace services {

// The pair is (valid, refusal), the opposite sense of CheckAccountValid's (refused, refusal).
// (true, none) when every field passed. Otherwise (false, the refusal): Code 400, "errors" the
// labels of the failing fields in field order, and one operator line per labelled failure.
// A failing UUID adds no label and no line. Writes no answer itself.
std::pair<bool, std::optional<utils::ResponseError>> CheckAndValidRegisterFiled(
    const models::CreateUser& user);

}  // namespace services
