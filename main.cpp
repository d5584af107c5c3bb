// Start-up: loads ".env", checks the configuration, creates the validator, connects the stores
// and hands over to serving. Every failure before serving ends the process.
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/env.hpp"
#include "lib/core/mask.hpp"
#include "lib/dotenv/dotenv.hpp"
#include "lib/http/shutdown.hpp"
#include "lib/mongo/client.hpp"
#include "lib/mongo/operation_pool.hpp"
#include "lib/password/bcrypt.hpp"
#include "lib/password/hashing_pool.hpp"
#include "lib/process/logger.hpp"
#include "lib/process/notify.hpp"
#include "lib/process/output.hpp"
#include "lib/process/streams.hpp"
#include "models/validator.hpp"
#include "rest-api/init-api.hpp"
#include "rest-api/management.hpp"
#include "rest-api/management_listener.hpp"
#include "utils/crypto.hpp"
#include "utils/metrics.hpp"
#include "utils/mongodb.hpp"
#include "utils/redisdb.hpp"

namespace {

// The service manager's status line during start-up, which says what the process waits for.
void NotifyStartupStatus(std::string_view status) {
  if (const lib::Status notified = lib::process::notify_status(status); !notified) {
    lib::process::log_line(notified.error().message);
  }
}

// The listener of MANAGEMENT_ADDR, when it is set; never on the client listener's address.
std::unique_ptr<restapi::ManagementListener> StartManagementListener(const std::string& api_port) {
  const std::string address = lib::env_text("MANAGEMENT_ADDR");
  if (address.empty()) return nullptr;
  if (address == api_port) {
    lib::process::fatal_stop("MANAGEMENT_ADDR must differ from API_TEST_PORT");
  }
  lib::Result<std::unique_ptr<restapi::ManagementListener>> started =
      restapi::ManagementListener::Start(
          address, restapi::ManagementHandler({
                       .mongodb = utils::PingMongo,
                       .redis = utils::PingRedis,
                       .stopping = lib::http::shutdown_begun,
                       .metrics = [] { return utils::Metrics().Exposition(); },
                   }));
  if (!started) lib::process::fatal_stop(started.error().message);
  return std::move(started).value();
}

}  // namespace

int main() {
  lib::process::ignore_broken_pipe();
  lib::mongo::release_shared_counters();
  if (const lib::Status loaded = lib::dotenv::load(".env"); !loaded) {
    lib::process::print_line("No .env file found");
    lib::process::abnormal_stop(loaded.error().message);
  }

  const std::string redis_uri = lib::env_text("REDIS_URI");
  const std::string api_port = lib::env_text("API_TEST_PORT");
  const std::string mongo_uri = lib::env_text("MONGO_URI");
  if (redis_uri.empty() || api_port.empty() || mongo_uri.empty()) {
    lib::process::print_line("Redis URI: " + lib::mask_url_password(redis_uri));
    lib::process::print_line("API test Port: " + api_port);
    lib::process::print_line("Mongodb Uri: " + lib::mask_url_password(mongo_uri));
    lib::process::fatal_stop("Error in some value");
  }
  // Without a secret the link-token and passcode keys would be made of the UUID and the
  // address alone, which anyone can forge.
  if (utils::serect.empty()) {
    lib::process::fatal_stop(
        "EMAIL_VERIFY_SECRET is not set: set it in the process environment of the service "
        "(a value given only in .env is not read)");
  }

  if (const lib::Status created = models::InitValidator(); !created) {
    lib::process::abnormal_stop(created.error().message);
  }
  // Both work pools start before serving, so that load never changes the thread count.
  lib::password::hashing_pool();
  lib::mongo::operation_pool();
  NotifyStartupStatus("Waiting for MongoDB");
  utils::InitMongoDriver(mongo_uri);
  restapi::APIServer server = restapi::NewAPIServer(api_port);
  NotifyStartupStatus("Waiting for Redis");
  utils::RedisClientDriver(redis_uri);

  const utils::ServiceMetrics& metrics = utils::Metrics();
  utils::MongoDB.set_observer(metrics.MongoObserver());
  utils::Redis->set_observer(metrics.RedisObserver());
  lib::password::set_observer(metrics.BcryptObserver());
  metrics.OutputLinesDropped().set_source(
      [] { return static_cast<double>(lib::process::dropped_output_lines()); });
  metrics.RedisFailovers().set_source(
      [] { return static_cast<double>(utils::Redis->failovers()); });
  std::unique_ptr<restapi::ManagementListener> management = StartManagementListener(api_port);
  const int status = server.Run();
  // The listener answers "stopping" through the drain and goes before the process-wide values.
  management.reset();
  return status;
}
