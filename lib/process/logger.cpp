/*
 * Dates lines for standard error and ends the process once they are out. Lines are only queued for
 * a writer thread, so both stops write everything first, then flush for a limited time, then exit;
 * exiting earlier would lose what is still queued.
 */
#include "lib/process/logger.hpp"

#include <execinfo.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "lib/process/line_format.hpp"
#include "lib/process/streams.hpp"

namespace lib::process {

namespace {

// How long a stop waits for the lines before it to go out: a stalled reader must not keep a
// stopping process alive.
constexpr std::chrono::seconds kStopFlushLimit{5};

[[noreturn]] void exit_after_flush(int status) {
  flush_output(kStopFlushLimit);
  // No static destructors or exit handlers run, so threads still at work do not meet destroyed
  // objects.
  std::_Exit(status);
}

void write_dated(std::string_view text, std::optional<Level> level) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  const std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  write_operator_line(Stream::kStderr, text, std::string_view(prefix, n), "\n", level);
}

}  // namespace

void log_line(std::string_view text) { write_dated(text, std::nullopt); }

void fatal_stop(std::string_view text, const std::vector<std::string>& then) {
  write_dated(text, Level::kFatal);
  for (const std::string& line : then) write_dated(line, Level::kFatal);
  exit_after_flush(1);
}

void abnormal_stop(std::string_view text, const std::vector<std::string>& then) {
  std::vector<std::string> stack;
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  // A null result means no memory for the names; the panic then goes out with an empty trace.
  if (char** symbols = ::backtrace_symbols(frames, count)) {
    stack.assign(symbols, symbols + count);
    // The array and its strings are one allocation, so a single free releases both.
    std::free(symbols);
  }
  write_panic(text, stack);
  for (const std::string& line : then) write_dated(line, Level::kFatal);
  exit_after_flush(2);
}

}  // namespace lib::process
