/*
 * Runs one MongoDB and one Redis server for a whole suite, lets the service's own start-up
 * functions bind the process-wide stores to them, and keeps copies of those bindings. SetUp puts
 * the copies back before each test, so a test may rebind a store without disturbing the next one.
 * The other helpers make stores that are closed, uniquely indexed or unreachable.
 */
#include "tests/support/service_stores.hpp"

#include <mongoc/mongoc.h>

#include "lib/mongo/client.hpp"
#include "tests/support/printed.hpp"
#include "utils/mongodb.hpp"
#include "utils/redisdb.hpp"

namespace test {

void ServiceStores::SetUpTestSuite() {
  mongo_ = std::make_unique<MongoServer>();
  redis_ = std::make_unique<RedisServer>();
  mongo_lines_ = PrintedBy([] { utils::InitMongoDriver(mongo_->uri(kStartUpDatabase)); });
  PrintedBy([] { utils::RedisClientDriver(redis_->url()); });
  bound_preusers_ = utils::PreUserData;
  bound_users_ = utils::User;
  bound_redis_ = utils::Redis;
}

void ServiceStores::TearDownTestSuite() {
  // The saved and the process-wide pointer share one client, so both let go of it before its
  // server is stopped.
  bound_redis_.reset();
  utils::Redis.reset();
  redis_.reset();
  mongo_.reset();
}

void ServiceStores::SetUp() {
  utils::PreUserData = bound_preusers_;
  utils::User = bound_users_;
  utils::Redis = bound_redis_;
}

lib::mongo::Collection ServiceStores::ClosedCollection() {
  lib::Result<lib::mongo::Client> client = lib::mongo::Client::connect(mongo_->uri());
  const lib::mongo::Collection collection = client->collection("service_test", "closed");
  client->close();
  return collection;
}

lib::mongo::Collection ServiceStores::UniqueIndexed(const std::string& name,
                                                    const std::string& key) {
  // The index is made with a plain driver client that lives only for this command; the key "email"
  // gives an index named "email_1".
  mongoc_client_t* raw = mongoc_client_new(mongo_->uri().c_str());
  bson_t* command = BCON_NEW("createIndexes", BCON_UTF8(name.c_str()), "indexes", "[", "{", "key",
                             "{", key.c_str(), BCON_INT32(1), "}", "name",
                             BCON_UTF8((key + "_1").c_str()), "unique", BCON_BOOL(true), "}", "]");
  bson_error_t error;
  const bool created =
      mongoc_client_command_simple(raw, "service_test", command, nullptr, nullptr, &error);
  bson_destroy(command);
  mongoc_client_destroy(raw);
  EXPECT_TRUE(created) << error.message;
  // The handle comes from the service's own MongoDB value, so it does not depend on the client
  // destroyed above.
  return utils::MongoDB.collection("service_test", name);
}

std::shared_ptr<lib::redis::Client> ServiceStores::RefusedRedis() {
  return std::make_shared<lib::redis::Client>(*lib::redis::parse_url(
      "redis://127.0.0.1:" + std::to_string(RedisServer::free_port()) + "?max_retries=0"));
}

}  // namespace test
