#include "lib/process/logger.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

namespace lib::process {

namespace {

void write_stderr(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void log_line(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  const std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line.append(text);
  line.push_back('\n');
  write_stderr(line);
}

void fatal_stop(std::string_view text) {
  log_line(text);
  std::_Exit(1);
}

void abnormal_stop(std::string_view text) {
  std::string head = "panic: ";
  head.append(text);
  head.append("\n\n");
  write_stderr(head);
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  write_stderr("trace:\n");
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
  std::_Exit(2);
}

}  // namespace lib::process
