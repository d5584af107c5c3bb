/*
 * Formats log lines and stop reports and queues them on the standard error writer, whose own
 * thread does the writing. Both stops queue their text first and then end through
 * `exit_after_flush`, so the order of the calls is the order of the output.
 */
#include "lib/process/logger.hpp"

#include <execinfo.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "lib/process/streams.hpp"

namespace lib::process {

namespace {

// How long a stop waits for the lines before it to go out: a stalled reader must not keep a
// stopping process alive.
constexpr std::chrono::seconds kStopFlushLimit{5};

[[noreturn]] void exit_after_flush(int status) {
  flush_output(kStopFlushLimit);
  // Skips atexit handlers and static destructors, so the flush above is the last chance for queued
  // lines.
  std::_Exit(status);
}

}  // namespace

void log_line(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills the caller's own `tm`, so threads can log at once.
  localtime_r(&now, &local);
  char prefix[32];
  const std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line.append(text);
  line.push_back('\n');
  standard_error().write(std::move(line));
}

void fatal_stop(std::string_view text, const std::vector<std::string>& then) {
  log_line(text);
  for (const std::string& line : then) log_line(line);
  exit_after_flush(1);
}

void abnormal_stop(std::string_view text, const std::vector<std::string>& then) {
  std::string report = "panic: ";
  report.append(text);
  report.append("\n\ntrace:\n");
  // Deeper stacks are cut to the innermost 64 frames.
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  if (char** symbols = ::backtrace_symbols(frames, count)) {
    for (int i = 0; i < count; ++i) (report += symbols[i]) += '\n';
    // The symbols are one allocation, so a single free releases them all.
    std::free(symbols);
  }
  // Queued as one entry, so no other thread's line lands inside the trace.
  standard_error().write(std::move(report));
  for (const std::string& line : then) log_line(line);
  exit_after_flush(2);
}

}  // namespace lib::process
