// The server object: builds the route table, puts the CORS layer in front of it and serves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "lib/core/result.hpp"
#include "lib/http/answer.hpp"
#include "lib/http/router.hpp"
#include "lib/http/trusted_proxies.hpp"

namespace restapi {

struct APIServer {
  std::string listenAddr;

  // Builds the router, registers the routes and serves until a termination signal has been
  // handled; returns the process's exit status. A serving failure ends the process.
  int Run();

  // "/test", every method: checks a link token without activating anything.
  boost::asio::awaitable<lib::Status> TestRoute(lib::http::Answer& w,
                                                const lib::http::Request& r) const;
};

APIServer NewAPIServer(std::string listenAddr);

// TRUSTED_PROXIES, read on first use: the proxies whose X-Forwarded-For names the client. An
// invalid value is a fatal stop.
const lib::http::TrustedProxies& TrustedProxies();

// Reads the serving settings, writes "Listening on", wraps the router in the CORS layer and
// serves on one event loop per usable CPU (ACCT_IO_THREADS: another number) until the process
// is stopped; a termination signal drains the requests already read (SHUTDOWN_TIMEOUT bounds
// the drain); returns 0 after the drain, or 1 when the limit passed first.
int startMuxServer(const APIServer& s, lib::http::Router& router);

}  // namespace restapi
