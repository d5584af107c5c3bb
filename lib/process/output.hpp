// Lines for the operator on standard output: each goes out in a single write, unbuffered, so
// lines of concurrent requests never interleave and always precede a stop that follows them.
#pragma once

#include <string>
#include <string_view>

namespace lib::process {

// Writes text followed by a line feed.
void print_line(std::string_view text);

// Writes text as it is, without a line feed.
void print_raw(std::string_view text);

// Control characters (and DEL) in text that came from outside are written as escapes, so a
// request cannot forge or split operator lines.
std::string escape_detail(std::string_view text);

}  // namespace lib::process
