// Notifications to the service manager that started the process (systemd's notify protocol):
// when the service is ready, when it begins to stop, and what it is waiting for. Without
// NOTIFY_SOCKET in the environment, as when it is not started by a unit of Type=notify, each
// call does nothing and succeeds.
#pragma once

#include <string_view>

#include "lib/core/result.hpp"

namespace lib::process {

// "READY=1" with `status` as the status line; a failure when the message could not be sent.
Status notify_ready(std::string_view status);

// "STOPPING=1" with `status` as the status line.
Status notify_stopping(std::string_view status);

// `status` as the status line alone ("STATUS=...", shown by systemctl status).
Status notify_status(std::string_view status);

}  // namespace lib::process
