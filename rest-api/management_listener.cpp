#include "rest-api/management_listener.hpp"

#include <string>
#include <utility>

#include "lib/process/logger.hpp"

namespace restapi {

ManagementListener::ManagementListener(lib::http::Handler handler)
    : server_(io_, std::move(handler)) {}

lib::Result<std::unique_ptr<ManagementListener>> ManagementListener::Start(
    std::string_view address, lib::http::Handler handler) {
  std::unique_ptr<ManagementListener> listener(new ManagementListener(std::move(handler)));
  if (const auto bound = listener->server_.listen(address); !bound) {
    return lib::Error{"management listener: " + bound.error().message};
  }
  listener->thread_ = std::thread([server = &listener->server_] {
    if (const lib::Status served = server->run(1); !served) {
      lib::process::fatal_stop("management listener: " + served.error().message);
    }
  });
  return listener;
}

ManagementListener::~ManagementListener() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace restapi
