#include "lib/process/notify.hpp"

#include <systemd/sd-daemon.h>

#include <string>
#include <system_error>

namespace lib::process {

namespace {

// A line feed would start another assignment of the message, so one inside the status becomes
// a blank.
std::string status_line(std::string_view status) {
  std::string line = "STATUS=";
  for (const char c : status) line.push_back(c == '\n' ? ' ' : c);
  return line;
}

Status send(const std::string& message) {
  const int sent = sd_notify(0, message.c_str());
  if (sent < 0) {
    return Error::IOError("service manager notification: " + std::system_category().message(-sent));
  }
  return {};
}

}  // namespace

Status notify_ready(std::string_view status) { return send("READY=1\n" + status_line(status)); }

Status notify_stopping(std::string_view status) {
  return send("STOPPING=1\n" + status_line(status));
}

Status notify_status(std::string_view status) { return send(status_line(status)); }

}  // namespace lib::process
