// The one store fixture of the tests: a real MongoDB-compatible server and a real Redis on
// loopback for each test suite, the process-wide store values bound to them as start-up binds
// them, and helpers that bind a collection or the Redis client elsewhere for one test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/mongo/collection.hpp"
#include "lib/redis/client.hpp"
#include "tests/support/mongo_server.hpp"
#include "tests/support/redis_server.hpp"

namespace test {

class ServiceStores : public ::testing::Test {
 public:
  static MongoServer& mongo() { return *mongo_; }
  static RedisServer& redis() { return *redis_; }

  // The database that the connection string of start-up names. As in a deployment's string, it
  // only serves authentication: the collections stay bound to the service's own database.
  static constexpr const char* kStartUpDatabase = "otherdb";

 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // Every test starts from the bindings of start-up.
  void SetUp() override;

  // What binding MongoDB printed at start-up.
  static const std::string& MongoStartUpLines() { return mongo_lines_; }

  // A handle on a client that is closed already: every operation fails as disconnected.
  static lib::mongo::Collection ClosedCollection();

  // A collection of its own in another database, with a unique index on key.
  static lib::mongo::Collection UniqueIndexed(const std::string& name, const std::string& key);

  // A Redis client on a loopback port that nothing listens on, retrying nothing.
  static std::shared_ptr<lib::redis::Client> RefusedRedis();

 private:
  static inline std::unique_ptr<MongoServer> mongo_;
  static inline std::unique_ptr<RedisServer> redis_;
  static inline std::string mongo_lines_;
  static inline lib::mongo::Collection bound_preusers_;
  static inline lib::mongo::Collection bound_users_;
  static inline std::shared_ptr<lib::redis::Client> bound_redis_;
};

}  // namespace test
