// The ".env" syntax: turns the text of an environment file into its assignments, resolving
// "$NAME" references against the file's own earlier assignments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/result.hpp"

namespace lib::dotenv {

// One (name, value) pair per statement, in file order; a name assigned twice appears twice and
// the later pair is the one that counts.
using Assignments = std::vector<std::pair<std::string, std::string>>;

// The longest value a statement may assign, after its references are replaced.
inline constexpr std::size_t kMaxValueBytes = 1024 * 1024;
// What the values of all the statements of a text may hold together, after their references are
// replaced: references to large values could otherwise fill memory line by line.
inline constexpr std::size_t kMaxTotalBytes = 16 * 1024 * 1024;

// Parses the whole text. A failure names its line and quotes nothing beyond that line:
//   line <n>: unexpected character "<c>" in variable name near "<rest of the line from the name>"
//   line <n>: unterminated quoted value <rest of the line from the opening quote>
//   line <n>: the value of <name> is longer than 1048576 bytes after expansion
//   line <n>: the values are longer than 16777216 bytes in total after expansion
// Statements with an empty name assign nothing (no environment variable can carry that name),
// and a name at the very end of the text with no separator after it is ignored.
// When lines is given, it receives the line of each assignment's name, in the same order.
Result<Assignments> parse(std::string_view text, std::vector<std::size_t>* lines = nullptr);

}  // namespace lib::dotenv
