// The catalogue of operator lines: every line the service writes, with its stream, its level
// and what it means, in one table. The process's output takes each line's level from it (see
// lib/process/line_format.hpp), and the README's table of lines is printed from it
// (build/operator-lines-table).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/process/line_format.hpp"

namespace utils {

enum class LineMatch {
  kExact,   // the whole line
  kPrefix,  // the line begins with the text; a detail follows
  kSuffix,  // the line ends with the text; a count or name stands before it
  kShown,   // never matched: a line whose writer gives its level (a stop's cause), listed here
};

struct OperatorLine {
  std::string_view text;
  LineMatch match;
  std::optional<lib::process::Stream> stream;  // none: either stream
  lib::process::Level level;
  std::string_view meaning;  // the README's "Meaning" column
};

// Every line, in the README's order.
const std::vector<OperatorLine>& OperatorLines();

// The level of the row that matches the line most closely (an exact row, else the longest
// matching prefix or suffix); info for a line that no row matches.
lib::process::Level LevelOfLine(lib::process::Stream stream, std::string_view text);

// The README's table of operator lines, as Markdown.
std::string OperatorLinesTable();

}  // namespace utils
