// The migration command (`account-service migrate`): the unique indexes on "email" of the users
// and the pre-users that keep instances from storing one address twice, created where they are
// missing. It changes no document and no index that is there; what stands in the way is
// reported for the operator to resolve. Safe to run from several processes at once.
#pragma once

#include <string_view>

namespace utils {

// Prints what it did and returns once both indexes are in place; otherwise ends the process by
// a fatal stop whose line says what is in the way and how to resolve it.
void Migrate(std::string_view mongo_uri);

}  // namespace utils
