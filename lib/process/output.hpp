// Lines for the operator on standard output, and lines on standard error that carry their own
// time: each goes out in a single write, in order, so lines of concurrent requests never
// interleave; the process's stops flush them first. The caller never waits on the stream (see
// streams.hpp).
#pragma once

#include <string>
#include <string_view>

namespace lib::process {

// Each line has its level and format as line_format.hpp says.

// Writes text followed by a line feed.
void print_line(std::string_view text);

// Writes text as it is, without a line feed (in JSON mode, as a line like the others).
void print_raw(std::string_view text);

// Writes text followed by a line feed on standard error, without the logger's date prefix and
// unchanged in either format: for records that carry a time of their own, such as the access
// log's.
void print_error_line(std::string_view text);

// Control characters (and DEL) in text that came from outside are written as escapes, so a
// request cannot forge or split operator lines.
std::string escape_detail(std::string_view text);

}  // namespace lib::process
