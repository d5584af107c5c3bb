// The process logger: one line on standard error, prefixed with the local date and time as
// "YYYY/MM/DD HH:MM:SS ", and the two ways the process ends itself.
#pragma once

#include <string_view>

namespace lib::process {

// Writes the prefixed line in a single write.
void log_line(std::string_view text);

// Fatal stop: one logger line, then exit status 1.
[[noreturn]] void fatal_stop(std::string_view text);

// Abnormal stop: "panic: " and the text on standard error, a trace of where it stopped, then
// exit status 2.
[[noreturn]] void abnormal_stop(std::string_view text);

}  // namespace lib::process
