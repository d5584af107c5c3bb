// Start-up: loads ".env", checks the configuration, creates the validator, connects the stores
// and hands over to serving. Every failure before serving ends the process.
#include <string>

#include "lib/core/env.hpp"
#include "lib/core/mask.hpp"
#include "lib/dotenv/dotenv.hpp"
#include "lib/mongo/client.hpp"
#include "lib/process/logger.hpp"
#include "lib/process/output.hpp"
#include "models/validator.hpp"
#include "rest-api/init-api.hpp"
#include "utils/crypto.hpp"
#include "utils/mongodb.hpp"
#include "utils/redisdb.hpp"

int main() {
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
  utils::InitMongoDriver(mongo_uri);
  restapi::APIServer server = restapi::NewAPIServer(api_port);
  utils::RedisClientDriver(redis_uri);
  server.Run();
}
