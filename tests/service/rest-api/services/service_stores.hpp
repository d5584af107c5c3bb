// The fixture of the service-layer tests: a real Redis and a real MongoDB-compatible server on
// loopback, the process-wide store values bound to them as start-up binds them, and helpers
// that bind a collection or the Redis client elsewhere for one test.
#pragma once

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "lib/async/io.hpp"
#include "lib/mongo/client.hpp"
#include "lib/mongo/collection.hpp"
#include "lib/process/streams.hpp"
#include "lib/redis/client.hpp"
#include "tests/support/mongo_server.hpp"
#include "tests/support/redis_server.hpp"
#include "utils/mongodb.hpp"
#include "utils/redisdb.hpp"

namespace service_test {

class ServiceStores : public ::testing::Test {
 public:
  static test::MongoServer& mongo() { return *mongo_; }
  static test::RedisServer& redis() { return *redis_; }

 protected:
  static void SetUpTestSuite() {
    mongo_ = std::make_unique<test::MongoServer>();
    redis_ = std::make_unique<test::RedisServer>();
    ::testing::internal::CaptureStdout();
    utils::InitMongoDriver(mongo_->uri());
    utils::RedisClientDriver(redis_->url());
    lib::process::flush_output(std::chrono::seconds(5));
    ::testing::internal::GetCapturedStdout();
    bound_preusers_ = utils::PreUserData;
    bound_users_ = utils::User;
    bound_redis_ = utils::Redis;
  }

  static void TearDownTestSuite() {
    bound_redis_.reset();
    utils::Redis.reset();
    redis_.reset();
    mongo_.reset();
  }

  // Every test starts from the bindings of start-up.
  void SetUp() override {
    utils::PreUserData = bound_preusers_;
    utils::User = bound_users_;
    utils::Redis = bound_redis_;
  }

  // A handle on a client that is closed already: every operation fails as disconnected.
  static lib::mongo::Collection ClosedCollection() {
    lib::Result<lib::mongo::Client> client = lib::mongo::Client::connect(mongo_->uri());
    const lib::mongo::Collection collection = client->collection("service_test", "closed");
    client->close();
    return collection;
  }

  // A collection of its own in another database, with a unique index on key.
  static lib::mongo::Collection UniqueIndexed(const std::string& name, const std::string& key) {
    mongoc_client_t* raw = mongoc_client_new(mongo_->uri().c_str());
    bson_t* command =
        BCON_NEW("createIndexes", BCON_UTF8(name.c_str()), "indexes", "[", "{", "key", "{",
                 key.c_str(), BCON_INT32(1), "}", "name", BCON_UTF8((key + "_1").c_str()), "unique",
                 BCON_BOOL(true), "}", "]");
    bson_error_t error;
    const bool created =
        mongoc_client_command_simple(raw, "service_test", command, nullptr, nullptr, &error);
    bson_destroy(command);
    mongoc_client_destroy(raw);
    EXPECT_TRUE(created) << error.message;
    return utils::MongoDB.collection("service_test", name);
  }

  // A Redis client on a loopback port that nothing listens on, retrying nothing.
  static std::shared_ptr<lib::redis::Client> RefusedRedis() {
    return std::make_shared<lib::redis::Client>(*lib::redis::parse_url(
        "redis://127.0.0.1:" + std::to_string(test::RedisServer::free_port()) + "?max_retries=0"));
  }

 private:
  static inline std::unique_ptr<test::MongoServer> mongo_;
  static inline std::unique_ptr<test::RedisServer> redis_;
  static inline lib::mongo::Collection bound_preusers_;
  static inline lib::mongo::Collection bound_users_;
  static inline std::shared_ptr<lib::redis::Client> bound_redis_;
};

// The operator lines that a call prints.
template <class F>
std::string PrintedBy(F&& call) {
  ::testing::internal::CaptureStdout();
  std::forward<F>(call)();
  lib::process::flush_output(std::chrono::seconds(5));
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace service_test
