/*
 * Ties a one-loop HTTP server and the thread that runs it to the lifetime of one object.
 */
#include "rest-api/management_listener.hpp"

#include <string>
#include <utility>

namespace restapi {

ManagementListener::ManagementListener(lib::http::Handler handler)
    : loops_(1), server_(loops_, std::move(handler)) {}

lib::Result<std::unique_ptr<ManagementListener>> ManagementListener::Start(
    std::string_view address, lib::http::Handler handler) {
  std::unique_ptr<ManagementListener> listener(new ManagementListener(std::move(handler)));
  // On failure no thread has been started yet, which is why the destructor checks joinable.
  if (const auto bound = listener->server_.listen(address); !bound) {
    return lib::Error{"management listener: " + bound.error().message};
  }
  listener->server_.start();
  listener->thread_ = std::thread([loops = &listener->loops_] { loops->run(); });
  return listener;
}

ManagementListener::~ManagementListener() {
  server_.close_all();
  loops_.stop();
  // Joined before the members are destroyed, since the thread is still using loops_ until run
  // returns.
  if (thread_.joinable()) thread_.join();
}

}  // namespace restapi
