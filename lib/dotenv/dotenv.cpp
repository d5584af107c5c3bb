#include "lib/dotenv/dotenv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "lib/dotenv/parser.hpp"

namespace lib::dotenv {

namespace {

Error system_error(const char* operation, const std::string& path, int code) {
  std::string description = std::generic_category().message(code);
  if (!description.empty()) {
    description[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(description[0])));
  }
  std::string message = std::string(operation) + " " + path + ": " + description;
  return code == ENOENT ? Error::NotFound(std::move(message)) : Error::IOError(std::move(message));
}

Result<std::string> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_error("open", path, errno);
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int code = errno;
      ::close(fd);
      return system_error("read", path, code);
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

Status load(const std::string& path, std::vector<Assigned>* assigned) {
  Result<std::string> text = read_whole(path);
  if (!text) return text.error();
  std::vector<std::size_t> lines;
  Result<Assignments> assignments = parse(*text, assigned != nullptr ? &lines : nullptr);
  if (!assignments) return assignments.error();
  if (assigned != nullptr) {
    assigned->clear();
    for (std::size_t i = 0; i < assignments->size(); ++i) {
      assigned->push_back(Assigned{(*assignments)[i].first, lines[i]});
    }
  }

  std::unordered_map<std::string, std::string> last;
  for (auto& [name, value] : *assignments) last[name] = std::move(value);
  // Each name is set at most once, so checking it just before setting it sees the environment
  // as it was before the file was applied.
  for (auto& [name, value] : last) {
    if (std::getenv(name.c_str()) != nullptr) continue;
    // A value with a NUL byte cannot be stored whole; the system would cut it short.
    if (value.find('\0') != std::string::npos) continue;
    ::setenv(name.c_str(), value.c_str(), 1);
    // The environment holds its own copy; the file's values need not be held twice meanwhile.
    std::string().swap(value);
  }
  return {};
}

}  // namespace lib::dotenv
