/*
 * Owns the process's two line writers, created together on the first use of either. That creation
 * also registers the fork handlers and the flush at normal exit.
 */
#include "lib/process/streams.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace lib::process {

namespace {

constexpr std::chrono::seconds kExitFlushLimit{5};

// Never destroyed: their threads write until the very end of the process.
struct Streams {
  LineWriter out{STDOUT_FILENO};
  LineWriter err{STDERR_FILENO};
};

Streams& streams() {
  static Streams* const created = [] {
    auto* made = new Streams;
    ::pthread_atfork(
        [] {
          // Both queues are locked across the fork, so the child never copies one half changed;
          // the locks are released in reverse order.
          streams().out.prepare_fork();
          streams().err.prepare_fork();
        },
        [] {
          streams().err.after_fork_in_parent();
          streams().out.after_fork_in_parent();
        },
        [] {
          streams().err.after_fork_in_child();
          streams().out.after_fork_in_child();
        });
    // Exit handlers run in reverse order of registration, so those registered later can still
    // print before this flush.
    std::atexit([] { flush_output(kExitFlushLimit); });
    return made;
  }();
  return *created;
}

}  // namespace

LineWriter& standard_output() { return streams().out; }

LineWriter& standard_error() { return streams().err; }

std::uint64_t dropped_output_lines() {
  return standard_output().dropped() + standard_error().dropped();
}

bool flush_output(std::chrono::milliseconds limit) {
  // The streams are waited on in turn, each with the full limit: 5 seconds can become 10.
  const bool out = standard_output().flush(limit);
  const bool err = standard_error().flush(limit);
  return out && err;
}

// Writing to a closed pipe then fails with an error, which the writer counts as dropped lines,
// instead of killing the process.
void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace lib::process
