// Start-up: loads ".env", checks the configuration, creates the validator, connects the stores
// and hands over to serving. Every failure before serving ends the process. With the argument
// "migrate" the process creates the stores' indexes instead (utils/migrate.hpp) and ends.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/mask.hpp"
#include "lib/dotenv/dotenv.hpp"
#include "lib/http/shutdown.hpp"
#include "lib/mongo/client.hpp"
#include "lib/mongo/operation_pool.hpp"
#include "lib/password/bcrypt.hpp"
#include "lib/password/hashing_pool.hpp"
#include "lib/process/line_format.hpp"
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
#include "utils/migrate.hpp"
#include "utils/mongodb.hpp"
#include "utils/operator_lines.hpp"
#include "utils/redisdb.hpp"
#include "utils/settings.hpp"
#include "utils/tracing.hpp"

namespace {

// The service manager's status line during start-up, which says what the process waits for.
void NotifyStartupStatus(std::string_view status) {
  if (const lib::Status notified = lib::process::notify_status(status); !notified) {
    lib::process::log_line(notified.error().message);
  }
}

// What ".env" assigns that is no setting of the service (a misspelt name, most likely) or that
// the service does not take from there, each as a warning line.
std::vector<std::string> DotenvWarnings(const std::vector<lib::dotenv::Assigned>& assigned) {
  std::vector<std::string> warnings;
  for (const lib::dotenv::Assigned& a : assigned) {
    const std::string where = "`.env` line " + std::to_string(a.line) + " sets " + a.name;
    if (a.name == "EMAIL_VERIFY_SECRET") {
      warnings.push_back(where + ", which is read from the process environment only");
    } else if (utils::FindSetting(a.name) == nullptr) {
      std::string warning = where + ", which is not a setting of this service";
      if (const auto closest = utils::ClosestSetting(a.name)) {
        warning += "; did you mean " + std::string(*closest) + "?";
      }
      warnings.push_back(std::move(warning));
    }
  }
  return warnings;
}

// The listener of MANAGEMENT_ADDR, when it is set; never on the client listener's address.
// The spans still queued at the end of the drain get the batch's own time limit, and never
// more than the drain limit itself.
std::chrono::milliseconds TraceFlushLimit() {
  std::chrono::milliseconds within = utils::Config.otel_bsp_export_timeout;
  if (utils::Config.shutdown_timeout) {
    within = std::min(within, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  *utils::Config.shutdown_timeout));
  }
  return within;
}

std::unique_ptr<restapi::ManagementListener> StartManagementListener() {
  const std::string& address = utils::Config.management_addr;
  if (address.empty()) return nullptr;
  if (address == utils::Config.api_test_port) {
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
  lib::process::log_line("Management listening on " + address);
  return std::move(started).value();
}

// LOG_FORMAT and LOG_LEVEL as read, in force from the first line after the read.
void ApplyLineFormat(const utils::Settings& settings) {
  lib::process::set_line_format({
      .json = settings.log_json,
      .lowest = settings.log_level,
      .level_of = utils::LevelOfLine,
  });
}

// `account-service migrate`: only MONGO_URI is needed, from the environment or ".env", which
// may be missing here (a job's environment gives the settings).
int RunMigrate() {
  if (std::filesystem::exists(".env")) {
    if (const lib::Status loaded = lib::dotenv::load(".env"); !loaded) {
      lib::process::fatal_stop("migrate: " + loaded.error().message);
    }
  }
  const utils::SettingsRead read = utils::ReadSettings();
  ApplyLineFormat(read.settings);
  if (read.settings.mongo_uri.empty()) lib::process::fatal_stop("migrate: MONGO_URI is not set");
  utils::Migrate(read.settings.mongo_uri);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  lib::process::ignore_broken_pipe();
  lib::mongo::release_shared_counters();
  if (argc > 1) {
    if (argc == 2 && std::string_view(argv[1]) == "migrate") return RunMigrate();
    lib::process::fatal_stop(
        "unknown arguments: the one command is \"migrate\"; without "
        "arguments the service serves");
  }
  std::vector<lib::dotenv::Assigned> assigned;
  if (const lib::Status loaded = lib::dotenv::load(".env", &assigned); !loaded) {
    // The environment's LOG_FORMAT and LOG_LEVEL still say how this stop is written.
    ApplyLineFormat(utils::ReadSettings().settings);
    lib::process::print_line("No .env file found");
    lib::process::abnormal_stop(loaded.error().message);
  }
  const std::vector<std::string> warnings = DotenvWarnings(assigned);

  utils::SettingsRead read = utils::ReadSettings();
  ApplyLineFormat(read.settings);
  const utils::Settings& settings = read.settings;
  if (!read.missing.empty()) {
    lib::process::print_line("Redis URI: " + lib::mask_url_password(settings.redis_uri));
    lib::process::print_line("API test Port: " + settings.api_test_port);
    lib::process::print_line("Mongodb Uri: " + lib::mask_url_password(settings.mongo_uri));
    std::vector<std::string> causes;
    for (const std::string_view name : read.missing) {
      causes.push_back(std::string(name) + " is not set");
    }
    causes.insert(causes.end(), warnings.begin(), warnings.end());
    lib::process::fatal_stop("Error in some value", causes);
  }
  // Without a secret the link-token and passcode keys would be made of the UUID and the
  // address alone, which anyone can forge.
  if (utils::serect.empty()) {
    lib::process::fatal_stop(
        "EMAIL_VERIFY_SECRET is not set: set it in the process environment of the service "
        "(a value given only in .env is not read)",
        warnings);
  }
  for (const std::string& warning : warnings) lib::process::log_line(warning);
  if (read.invalid) lib::process::fatal_stop(*read.invalid);
  utils::Config = std::move(read.settings);

  if (const lib::Status created = models::InitValidator(); !created) {
    lib::process::abnormal_stop(created.error().message);
  }
  // Both work pools start before serving, so that load never changes the thread count.
  lib::password::hashing_pool();
  lib::mongo::operation_pool();
  NotifyStartupStatus("Waiting for MongoDB");
  utils::InitMongoDriver(utils::Config.mongo_uri, utils::Config.mongo_loop_finds
                                                      ? lib::mongo::LoopFinds::kOn
                                                      : lib::mongo::LoopFinds::kOff);
  restapi::APIServer server = restapi::NewAPIServer(utils::Config.api_test_port);
  NotifyStartupStatus("Waiting for Redis");
  utils::RedisClientDriver(utils::Config.redis_uri, utils::Config.redis_watched_addr);

  const utils::ServiceMetrics& metrics = utils::Metrics();
  utils::MongoDB.set_observer(metrics.MongoObserver());
  utils::Redis->set_observer(metrics.RedisObserver());
  lib::password::set_observer(metrics.BcryptObserver());
  metrics.OutputLinesDropped().set_source(
      [] { return static_cast<double>(lib::process::dropped_output_lines()); });
  metrics.RedisFailovers().set_source(
      [] { return static_cast<double>(utils::Redis->failovers()); });
  metrics.RedisSentinelReconnects().set_source(
      [] { return static_cast<double>(utils::Redis->sentinel_reconnects()); });
  if (const lib::Status traced = utils::StartTracing(utils::Config); !traced) {
    lib::process::fatal_stop(traced.error().message);
  }
  std::unique_ptr<restapi::ManagementListener> management = StartManagementListener();
  const int status = server.Run();
  // The listener answers "stopping" through the drain and goes before the process-wide values.
  management.reset();
  utils::FlushTraces(TraceFlushLimit());
  return status;
}
