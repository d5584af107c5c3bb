// Serving until the process is told to stop: on SIGTERM or SIGINT the client server stops
// accepting and every request it has already read is answered before the process ends.
#pragma once

#include "lib/async/io.hpp"
#include "lib/core/duration.hpp"
#include "lib/http/server.hpp"

namespace lib::http {

// True once a termination signal has been received; callable from any thread.
bool shutdown_begun();

// Starts `server` and runs the loops until SIGTERM or SIGINT. Then shuts `server` down, logs
// "Shutting down" and waits until its last connection has ended, at most `drain_limit`. The
// service manager is told "READY=1" once `server` accepts (its socket is bound, and whatever
// start-up checked before has answered), "STOPPING=1" when the drain begins, and in its status
// line how many requests the drain still waits for. Returns
// the exit status: 0 after the line "Stopped"; 1 after "Stopped with N requests unanswered"
// when the limit passed first, the remaining connections being closed. A second signal during
// the drain ends the process at once with status 1. Other servers started on the same loops
// (another listener) keep serving until the loops stop.
int serve_until_signalled(async::Loops& loops, Server& server, Limit drain_limit);

}  // namespace lib::http
