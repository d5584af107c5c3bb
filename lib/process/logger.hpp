// The process logger: one line on standard error, prefixed with the local date and time as
// "YYYY/MM/DD HH:MM:SS " (in JSON mode an object with its time instead, see line_format.hpp), and
// the two ways the process ends itself, whose lines are all of level fatal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lib::process {

// Writes the prefixed line in a single write.
void log_line(std::string_view text);

// Fatal stop: one logger line, then a logger line for each of `then` (what the stop's cause
// was, in the operator's words), then exit status 1.
[[noreturn]] void fatal_stop(std::string_view text, const std::vector<std::string>& then = {});

// Abnormal stop: "panic: " and the text on standard error, a trace of where it stopped (in JSON
// mode one object with the trace as its "stack"), a logger line for each of `then`, then exit
// status 2.
[[noreturn]] void abnormal_stop(std::string_view text, const std::vector<std::string>& then = {});

}  // namespace lib::process
