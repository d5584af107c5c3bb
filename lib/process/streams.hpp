// The process's two output streams, standard output and standard error, each behind a writer
// of its own (see line_writer.hpp), and what keeps a closed stream from ending the process.
#pragma once

#include <chrono>
#include <cstdint>

#include "lib/process/line_writer.hpp"

namespace lib::process {

LineWriter& standard_output();
LineWriter& standard_error();

// Lines lost on both streams since the process started.
std::uint64_t dropped_output_lines();

// Waits, at most `limit` for each stream, until what was queued on both has gone out. The
// process's own stops call it, and so does a normal exit, bounded by a few seconds.
bool flush_output(std::chrono::milliseconds limit);

// A write to a stream whose reader went away then fails with EPIPE (the line is dropped)
// instead of raising SIGPIPE, which would end the process without a line. Called first thing
// at start-up.
void ignore_broken_pipe();

}  // namespace lib::process
