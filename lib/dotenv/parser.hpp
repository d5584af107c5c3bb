// The ".env" syntax: turns the text of an environment file into its assignments, resolving
// "$NAME" references against the file's own earlier assignments.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/result.hpp"

namespace lib::dotenv {

// One (name, value) pair per statement, in file order; a name assigned twice appears twice and
// the later pair is the one that counts.
using Assignments = std::vector<std::pair<std::string, std::string>>;

// Parses the whole text. A syntax error yields one of
//   unexpected character "<c>" in variable name near "<rest of the text from the name>"
//   unterminated quoted value <rest of the line from the opening quote>
// Statements with an empty name assign nothing (no environment variable can carry that name),
// and a name at the very end of the text with no separator after it is ignored.
Result<Assignments> parse(std::string_view text);

}  // namespace lib::dotenv
