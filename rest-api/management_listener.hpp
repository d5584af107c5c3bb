// The management listener: a second HTTP server on an address of its own, run by a thread and
// an event loop of its own, so probes and scrapes are answered however busy the client
// listener's loops are.
#pragma once

#include <memory>
#include <string_view>
#include <thread>

#include "lib/async/io.hpp"
#include "lib/core/result.hpp"
#include "lib/http/handler.hpp"
#include "lib/http/server.hpp"

namespace restapi {

class ManagementListener {
 public:
  // Opens the socket on `address` (optional host, ":", port, as for the client listener) and
  // serves `handler` until the listener is destroyed, through a drain of the client listener
  // too. When accepting fails for good later on, the process ends by a fatal stop, as it does
  // for the client listener.
  static lib::Result<std::unique_ptr<ManagementListener>> Start(std::string_view address,
                                                                lib::http::Handler handler);

  ~ManagementListener();
  ManagementListener(const ManagementListener&) = delete;
  ManagementListener& operator=(const ManagementListener&) = delete;

 private:
  explicit ManagementListener(lib::http::Handler handler);

  lib::async::Loops loops_;
  lib::http::Server server_;
  std::thread thread_;
};

}  // namespace restapi
