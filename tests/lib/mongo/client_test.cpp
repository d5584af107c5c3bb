#include "lib/mongo/client.hpp"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/async/io.hpp"
#include "lib/mongo/loop_find.hpp"
#include "lib/mongo/state.hpp"
#include "tests/support/await.hpp"
#include "tests/support/documents.hpp"
#include "tests/support/mongo_server.hpp"
#include "tests/support/redis_server.hpp"

namespace {

using lib::mongo::Client;
using lib::mongo::Collection;
using lib::mongo::Document;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

using test::Await;
using test::Json;
using test::KeysAndTypes;
using test::KeyType;

// A connection string to a loopback port that nothing listens on.
std::string ClosedPortUri(const std::string& options) {
  return "mongodb://127.0.0.1:" + std::to_string(test::RedisServer::free_port()) + "/" + options;
}

class MongoClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new test::MongoServer();
    lib::Result<Client> client = Client::connect(server_->uri());
    ASSERT_TRUE(client.ok()) << client.error().message;
    client_ = new Client(std::move(client).value());
  }
  static void TearDownTestSuite() {
    delete client_;
    delete server_;
  }

  // A collection of its own for each test.
  Collection Fresh() const {
    return client_->collection("client_test",
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  static Document Find(const Collection& collection, const char* filter) {
    lib::mongo::Outcome<Document> found = Await(collection.find_one(Json(filter)));
    if (!found) throw std::runtime_error(found.error().message);
    return std::move(found).value();
  }

  static test::MongoServer* server_;
  static Client* client_;
};

test::MongoServer* MongoClientTest::server_ = nullptr;
Client* MongoClientTest::client_ = nullptr;

TEST_F(MongoClientTest, FindOneReturnsTheMatchOrTheExactNotFoundText) {
  Collection people = Fresh();
  ASSERT_TRUE(Await(people.insert_one(Json(R"({"email": "a@x.test", "n": 1})"))).ok());
  ASSERT_TRUE(Await(people.insert_one(Json(R"({"email": "b@x.test", "n": 2})"))).ok());

  lib::mongo::Outcome<Document> found = Await(people.find_one(Json(R"({"email": "b@x.test"})")));
  ASSERT_TRUE(found.ok()) << found.error().message;
  bson_iter_t iter;
  ASSERT_TRUE(bson_iter_init_find(&iter, found->get(), "n"));
  EXPECT_EQ(bson_iter_int32(&iter), 2);

  // Matching is exact: no case folding, no trimming.
  for (const char* filter :
       {R"({"email": "B@x.test"})", R"({"email": "b@x.test "})", R"({"email": "c@x.test"})"}) {
    SCOPED_TRACE(filter);
    lib::mongo::Outcome<Document> missing = Await(people.find_one(Json(filter)));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "mongo: no documents in result");
    EXPECT_EQ(missing.error().kind, lib::mongo::Failure::Kind::kNotFound);
  }

  // A filter that the server refuses is the driver's failure, whichever connection sent it.
  lib::mongo::Outcome<Document> refused = Await(people.find_one(Json(R"({"$bogus": 1})")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, lib::mongo::Failure::Kind::kOther);
  EXPECT_FALSE(refused.error().message.empty());
}

TEST_F(MongoClientTest, ConcurrentFindsBeyondTheStringsPoolSizeAllAnswer) {
  lib::Result<Client> client = Client::connect(server_->uri("?maxPoolSize=1"));
  ASSERT_TRUE(client.ok());
  const Collection items = client->collection("client_test", "pool_size");
  ASSERT_TRUE(Await(items.insert_one(Json(R"({"email": "a@x.test", "n": 5})"))).ok());

  boost::asio::io_context& context = test::AwaitContext();
  context.restart();
  std::vector<std::optional<lib::mongo::Outcome<Document>>> found(6);
  for (auto& slot : found) {
    boost::asio::co_spawn(
        context,
        [&items, &slot]() -> boost::asio::awaitable<void> {
          Document filter = Json(R"({"email": "a@x.test"})");
          slot.emplace(co_await items.find_one(std::move(filter)));
        },
        boost::asio::detached);
  }
  context.run();
  for (const auto& outcome : found) {
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->ok()) << outcome->error().message;
    bson_iter_t iter;
    ASSERT_TRUE(bson_iter_init_find(&iter, (*outcome)->get(), "n"));
    EXPECT_EQ(bson_iter_int32(&iter), 5);
  }
}

TEST_F(MongoClientTest, TheLoopAnswersFindsItselfAndLeavesRefusedOnesToTheDriver) {
  Collection people = Fresh();
  ASSERT_TRUE(Await(people.insert_one(Json(R"({"email": "a@x.test", "n": 3})"))).ok());
  mongoc_uri_t* uri = mongoc_uri_new(server_->uri().c_str());
  const std::shared_ptr<lib::mongo::detail::LoopRoute> route = lib::mongo::detail::loop_route(uri);
  mongoc_uri_destroy(uri);
  ASSERT_NE(route, nullptr);

  auto find = [&](const char* filter) {
    const Document parsed = Json(filter);
    return Await(lib::mongo::detail::find_first_on_loop(
        route, people.database(), people.name(), parsed, steady_clock::now() + milliseconds(5000)));
  };
  const std::optional<lib::mongo::Outcome<Document>> found = find(R"({"email": "a@x.test"})");
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->ok()) << found->error().message;
  bson_iter_t iter;
  ASSERT_TRUE(bson_iter_init_find(&iter, (*found)->get(), "n"));
  EXPECT_EQ(bson_iter_int32(&iter), 3);

  const std::optional<lib::mongo::Outcome<Document>> missing = find(R"({"email": "b@x.test"})");
  ASSERT_TRUE(missing.has_value());
  ASSERT_FALSE(missing->ok());
  EXPECT_EQ(missing->error().message, "mongo: no documents in result");

  EXPECT_FALSE(find(R"({"$bogus": 1})").has_value());
  // One connection served every find in turn, the refused one included.
  EXPECT_EQ(route->open.load(), 1u);
  EXPECT_TRUE(route->usable.load());
}

TEST(MongoLoopRoute, OnlyOnePlainServerIsReachedFromTheLoops) {
  lib::mongo::detail::init_driver();
  struct Case {
    const char* uri;
    bool routed;
  } cases[] = {
      {"mongodb://127.0.0.1:27017/", true},
      {"mongodb://localhost:27017/?maxPoolSize=7&appname=accounts", true},
      {"mongodb://127.0.0.1:27017,127.0.0.1:27018/", false},
      {"mongodb://127.0.0.1:27017/?replicaSet=rs0", false},
      {"mongodb://127.0.0.1:27017/?tls=true", false},
      {"mongodb://user:secret@127.0.0.1:27017/", false},
      {"mongodb://127.0.0.1:27017/?authMechanism=MONGODB-AWS", false},
      {"mongodb://127.0.0.1:27017/?readPreference=secondaryPreferred", false},
      {"mongodb://127.0.0.1:27017/?readConcernLevel=majority", false},
      {"mongodb://127.0.0.1:27017/?compressors=zlib", false},
      {"mongodb://127.0.0.1:27017/?loadBalanced=true", false},
      {"mongodb+srv://cluster.example.test/", false},
      {"mongodb://%2Ftmp%2Fmongodb.sock/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    bson_error_t error;
    mongoc_uri_t* uri = mongoc_uri_new_with_error(c.uri, &error);
    ASSERT_NE(uri, nullptr) << error.message;
    const std::shared_ptr<lib::mongo::detail::LoopRoute> route =
        lib::mongo::detail::loop_route(uri);
    mongoc_uri_destroy(uri);
    EXPECT_EQ(route != nullptr, c.routed);
  }

  mongoc_uri_t* sized = mongoc_uri_new("mongodb://127.0.0.1:27017/?maxPoolSize=7");
  EXPECT_EQ(lib::mongo::detail::loop_route(sized)->limit, 7u);
  mongoc_uri_destroy(sized);
}

TEST_F(MongoClientTest, ExistsTellsMatchNoMatchAndAQueryThatCannotRun) {
  Collection users = Fresh();
  ASSERT_TRUE(Await(users.insert_one(Json(R"({"username": "ann", "email": "ann@x.test"})"))).ok());
  struct Case {
    const char* filter;
    bool expected;
  } cases[] = {
      {R"({"$or": [{"username": "ann"}, {"email": "other@x.test"}]})", true},
      {R"({"$or": [{"username": "bob"}, {"email": "ann@x.test"}]})", true},
      {R"({"$or": [{"username": "bob"}, {"email": "bob@x.test"}]})", false},
      {R"({"$or": [{"username": "Ann"}, {"email": "ANN@x.test"}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    lib::mongo::Outcome<bool> exists = Await(users.exists(Json(c.filter)));
    ASSERT_TRUE(exists.ok()) << exists.error().message;
    EXPECT_EQ(*exists, c.expected);
  }

  lib::mongo::Outcome<bool> refused = Await(users.exists(Json(R"({"$bogus": 1})")));
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().message.empty());
}

TEST_F(MongoClientTest, InsertPutsANewObjectIdFirstAndKeepsAGivenOne) {
  Collection items = Fresh();
  ASSERT_TRUE(Await(items.insert_one(Json(R"({"k": "fresh", "a": 1, "b": "two"})"))).ok());
  const std::vector<KeyType> expected = {
      {"_id", BSON_TYPE_OID}, {"k", BSON_TYPE_UTF8}, {"a", BSON_TYPE_INT32}, {"b", BSON_TYPE_UTF8}};
  EXPECT_EQ(KeysAndTypes(Find(items, R"({"k": "fresh"})")), expected);

  // Two inserts never share an identifier.
  ASSERT_TRUE(Await(items.insert_one(Json(R"({"k": "fresh", "a": 2, "b": "three"})"))).ok());
  lib::mongo::Outcome<bool> duplicate =
      Await(items.exists(Json(R"({"k": "fresh", "a": 2, "_id": {"$exists": true}})")));
  ASSERT_TRUE(duplicate.ok() && *duplicate);

  ASSERT_TRUE(
      Await(items.insert_one(Json(R"({"k": "own", "_id": {"$oid": "0123456789abcdef01234567"}})")))
          .ok());
  // A given identifier is kept; where the server stores it differs between servers.
  lib::mongo::Outcome<bool> kept =
      Await(items.exists(Json(R"({"k": "own", "_id": {"$oid": "0123456789abcdef01234567"}})")));
  ASSERT_TRUE(kept.ok() && *kept);
}

TEST_F(MongoClientTest, UpdateChangesOnlyTheFirstMatchAndIncrementsAs32BitInteger) {
  Collection preusers = Fresh();
  for (const char* doc : {R"({"email": "e@x.test", "order": 1, "count": {"$numberInt": "1"}})",
                          R"({"email": "e@x.test", "order": 2, "count": {"$numberInt": "1"}})"}) {
    ASSERT_TRUE(Await(preusers.insert_one(Json(doc))).ok());
  }
  Document update = Json(R"({"$inc": {"count": {"$numberInt": "1"}},)"
                         R"( "$set": {"date": {"$date": {"$numberLong": "1700000000123"}}}})");

  lib::mongo::Outcome<lib::mongo::UpdateCounts> counts =
      Await(preusers.update_one(Json(R"({"email": "e@x.test"})"), update));
  ASSERT_TRUE(counts.ok()) << counts.error().message;
  EXPECT_EQ(counts->matched, 1);
  EXPECT_EQ(counts->modified, 1);

  Document first = Find(preusers, R"({"order": 1})");
  bson_iter_t iter;
  ASSERT_TRUE(bson_iter_init_find(&iter, first.get(), "count"));
  EXPECT_EQ(bson_iter_type(&iter), BSON_TYPE_INT32);
  EXPECT_EQ(bson_iter_int32(&iter), 2);
  ASSERT_TRUE(bson_iter_init_find(&iter, first.get(), "date"));
  EXPECT_EQ(bson_iter_type(&iter), BSON_TYPE_DATE_TIME);
  EXPECT_EQ(bson_iter_date_time(&iter), 1700000000123);

  Document second = Find(preusers, R"({"order": 2})");
  ASSERT_TRUE(bson_iter_init_find(&iter, second.get(), "count"));
  EXPECT_EQ(bson_iter_int32(&iter), 1);
  EXPECT_FALSE(bson_has_field(second.get(), "date"));

  lib::mongo::Outcome<lib::mongo::UpdateCounts> none =
      Await(preusers.update_one(Json(R"({"email": "nobody@x.test"})"), update));
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_EQ(none->matched, 0);
  EXPECT_EQ(none->modified, 0);
}

TEST_F(MongoClientTest, AUniqueIndexRefusesASecondDocumentAsADuplicateKey) {
  Collection preusers = Fresh();
  {
    mongoc_client_t* raw = mongoc_client_new(server_->uri().c_str());
    const Document command =
        Json((R"({"createIndexes": ")" + preusers.name() +
              R"(", "indexes": [{"key": {"email": 1}, "name": "email_1", "unique": true}]})")
                 .c_str());
    bson_error_t error;
    const bool created = mongoc_client_command_simple(raw, preusers.database().c_str(),
                                                      command.get(), nullptr, nullptr, &error);
    mongoc_client_destroy(raw);
    ASSERT_TRUE(created) << error.message;
  }

  ASSERT_TRUE(Await(preusers.insert_one(Json(R"({"email": "d@x.test", "n": 1})"))).ok());
  lib::mongo::Outcome<void> second =
      Await(preusers.insert_one(Json(R"({"email": "d@x.test", "n": 2})")));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().duplicate_key()) << second.error().message;
  EXPECT_FALSE(second.error().message.empty());
  EXPECT_TRUE(Await(preusers.insert_one(Json(R"({"email": "other@x.test"})"))).ok());
}

// Every operation, so that each failure path is checked on all of them.
struct Operation {
  const char* name;
  std::function<lib::mongo::Outcome<void>(const Collection&, std::optional<lib::async::Deadline>)>
      run;
};

std::vector<Operation> AllOperations() {
  auto status_of = [](const auto& result) -> lib::mongo::Outcome<void> {
    if (!result) return result.error();
    return {};
  };
  return {
      {"find_one",
       [=](const Collection& c, std::optional<lib::async::Deadline> deadline) {
         return status_of(Await(c.find_one(Json(R"({"email": "a@x.test"})"), deadline)));
       }},
      {"exists",
       [=](const Collection& c, std::optional<lib::async::Deadline> deadline) {
         return status_of(Await(c.exists(Json(R"({"email": "a@x.test"})"), deadline)));
       }},
      {"insert_one",
       [](const Collection& c, std::optional<lib::async::Deadline> deadline) {
         return Await(c.insert_one(Json(R"({"email": "a@x.test"})"), deadline));
       }},
      {"update_one",
       [=](const Collection& c, std::optional<lib::async::Deadline> deadline) {
         return status_of(Await(c.update_one(Json(R"({"email": "a@x.test"})"),
                                             Json(R"({"$set": {"n": 1}})"), deadline)));
       }},
  };
}

TEST_F(MongoClientTest, AfterCloseEveryOperationFailsAsDisconnected) {
  lib::Result<Client> client = Client::connect(server_->uri());
  ASSERT_TRUE(client.ok());
  const Collection bound = client->collection("client_test", "closed");
  ASSERT_TRUE(Await(bound.insert_one(Json(R"({"email": "a@x.test"})"))).ok());
  client->close();
  for (const Operation& operation : AllOperations()) {
    SCOPED_TRACE(operation.name);
    lib::mongo::Outcome<void> status = operation.run(bound, std::nullopt);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, "client is disconnected");
    EXPECT_EQ(status.error().kind, lib::mongo::Failure::Kind::kDisconnected);
  }
  EXPECT_EQ(client->ping_primary(steady_clock::now() + milliseconds(500)).error().message,
            "client is disconnected");

  // A handle bound to no client at all behaves the same.
  lib::mongo::Outcome<void> unbound = AllOperations().front().run(Collection(), std::nullopt);
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error().message, "client is disconnected");
  EXPECT_TRUE(unbound.error().disconnected());
}

TEST(MongoClientStopped, OperationsFailWithTheirOwnTextWhenTheServerIsGone) {
  test::MongoServer server;
  lib::Result<Client> client = Client::connect(server.uri("?serverSelectionTimeoutMS=500"));
  ASSERT_TRUE(client.ok());
  const Collection bound = client->collection("client_test", "stopped");
  ASSERT_TRUE(Await(bound.insert_one(Json(R"({"email": "a@x.test"})"))).ok());
  // Leaves an idle connection on the loop, which the stop closes under it.
  ASSERT_TRUE(Await(bound.find_one(Json(R"({"email": "a@x.test"})"))).ok());
  server.stop();
  for (const Operation& operation : AllOperations()) {
    SCOPED_TRACE(operation.name);
    lib::mongo::Outcome<void> status = operation.run(bound, std::nullopt);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message, "mongo: no documents in result");
    EXPECT_NE(status.error().message, "client is disconnected");
    EXPECT_FALSE(status.error().message.empty());
    // No server answered within the connection string's selection limit.
    EXPECT_EQ(status.error().kind, lib::mongo::Failure::Kind::kTimeout);
  }
}

TEST(MongoClientDeadline, APassedDeadlineEndsTheWaitAndDropsTheLateResult) {
  // Server selection alone would take 3 seconds; the caller's deadline cuts it short.
  lib::Result<Client> client = Client::connect(ClosedPortUri("?serverSelectionTimeoutMS=3000"));
  ASSERT_TRUE(client.ok());
  const Collection bound = client->collection("client_test", "deadline");
  for (const Operation& operation : AllOperations()) {
    SCOPED_TRACE(operation.name);
    const auto start = steady_clock::now();
    lib::mongo::Outcome<void> status = operation.run(bound, start + milliseconds(200));
    const auto waited = steady_clock::now() - start;
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, lib::mongo::kDeadlineExceeded);
    EXPECT_EQ(status.error().kind, lib::mongo::Failure::Kind::kTimeout);
    EXPECT_GE(waited, milliseconds(150));
    EXPECT_LT(waited, milliseconds(2500));
  }
}

TEST_F(MongoClientTest, PingPrimaryAnswersAndLeavesLaterOperationsWithoutItsDeadline) {
  lib::Result<Client> client = Client::connect(server_->uri());
  ASSERT_TRUE(client.ok());
  lib::mongo::Outcome<void> pinged =
      client->ping_primary(steady_clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE(pinged.ok()) << pinged.error().message;

  // The ping's deadline has long passed; operations on the pool are unaffected.
  lib::mongo::Outcome<void> later =
      client->ping_primary(steady_clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE(later.ok());
  EXPECT_TRUE(Await(client->collection("client_test", "after_ping")
                        .insert_one(Json(R"({"email": "a@x.test"})")))
                  .ok());
}

TEST_F(MongoClientTest, ObserverIsToldEveryCommandAndNoMatchIsNoFailure) {
  lib::Result<Client> client = Client::connect(server_->uri());
  ASSERT_TRUE(client.ok());
  struct Observed {
    std::string operation;
    bool failed;
    bool operator==(const Observed&) const = default;
  };
  std::vector<Observed> seen;
  client->set_observer(
      [&](std::string_view operation, steady_clock::duration elapsed, bool failed) {
        EXPECT_GT(elapsed.count(), 0);
        seen.push_back({std::string(operation), failed});
      });
  const Collection items = client->collection("client_test", "observed");
  ASSERT_TRUE(Await(items.insert_one(Json(R"({"email": "a@x.test"})"))).ok());
  ASSERT_TRUE(Await(items.find_one(Json(R"({"email": "a@x.test"})"))).ok());
  ASSERT_FALSE(Await(items.find_one(Json(R"({"email": "none@x.test"})"))).ok());
  ASSERT_TRUE(Await(items.exists(Json(R"({"email": "none@x.test"})"))).ok());
  ASSERT_FALSE(Await(items.exists(Json(R"({"$bogus": 1})"))).ok());
  ASSERT_TRUE(
      Await(items.update_one(Json(R"({"email": "a@x.test"})"), Json(R"({"$set": {"n": 1}})")))
          .ok());
  ASSERT_TRUE(client->ping_primary(steady_clock::now() + std::chrono::seconds(10)).ok());
  EXPECT_EQ(seen, (std::vector<Observed>{{"insert", false},
                                         {"find", false},
                                         {"find", false},
                                         {"find", false},
                                         {"find", true},
                                         {"update", false},
                                         {"ping", false}}));
}

TEST(MongoClientDeadline, ObserverCountsAPassedDeadlineAsAFailure) {
  lib::Result<Client> client = Client::connect(ClosedPortUri("?serverSelectionTimeoutMS=3000"));
  ASSERT_TRUE(client.ok());
  std::vector<bool> failed;
  client->set_observer(
      [&](std::string_view, steady_clock::duration, bool f) { failed.push_back(f); });
  const Collection bound = client->collection("client_test", "deadline_observed");
  ASSERT_FALSE(Await(bound.find_one(Json(R"({"email": "a@x.test"})"),
                                    steady_clock::now() + milliseconds(100)))
                   .ok());
  EXPECT_EQ(failed, std::vector<bool>{true});
}

TEST(MongoClientPing, FailsWithinTheShorterOfTheDeadlineAndTheStringsOwnLimit) {
  struct Case {
    const char* name;
    std::string options;
    milliseconds deadline;
    milliseconds at_most;
  } cases[] = {
      {"string sets 500 ms", "?serverSelectionTimeoutMS=500", milliseconds(10000),
       milliseconds(3000)},
      {"deadline of 700 ms", "", milliseconds(700), milliseconds(3000)},
      {"deadline already passed", "", milliseconds(-1), milliseconds(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib::Result<Client> client = Client::connect(ClosedPortUri(c.options));
    ASSERT_TRUE(client.ok()) << client.error().message;
    const auto start = steady_clock::now();
    lib::mongo::Outcome<void> pinged = client->ping_primary(start + c.deadline);
    const auto waited = steady_clock::now() - start;
    ASSERT_FALSE(pinged.ok());
    EXPECT_FALSE(pinged.error().message.empty());
    EXPECT_LT(waited, c.at_most);
  }
}

TEST(MongoClientConnect, RefusesBadConnectionStringsWithTheDriversDescription) {
  struct Case {
    std::string uri;
    std::string contains;
  } cases[] = {
      {"http://127.0.0.1:27017", "Invalid URI Schema"},
      {"redis://127.0.0.1:6379", "Invalid URI Schema"},
      {"127.0.0.1:27017", "Invalid URI Schema"},
      {"", "Invalid URI Schema"},
      {"mongodb://", ""},
      {"mongodb://127.0.0.1:99999", ""},
      {"mongodb+srv://127.0.0.1:27017", ""},
      {"mongodb://127.0.0.1/?serverSelectionTimeoutMS=soon", ""},
      {std::string("mongodb://127.0.0.1/\0x", 22), "NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    lib::Result<Client> client = Client::connect(c.uri);
    ASSERT_FALSE(client.ok());
    EXPECT_FALSE(client.error().message.empty());
    EXPECT_NE(client.error().message.find(c.contains), std::string::npos) << client.error().message;
  }
  for (const char* uri : {"mongodb://127.0.0.1:1/", "mongodb://user:pw@127.0.0.1,[::1]:2/db"}) {
    SCOPED_TRACE(uri);
    EXPECT_TRUE(Client::connect(uri).ok());
  }
}

}  // namespace
