#include "lib/mongo/client.hpp"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/async/io.hpp"
#include "lib/mongo/loop_find.hpp"
#include "lib/mongo/state.hpp"
#include "tests/support/await.hpp"
#include "tests/support/documents.hpp"
#include "tests/support/mongo_server.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/scripted_mongo_server.hpp"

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

// A route of the loops over a driver pool of its own, as a client makes them.
struct Routed {
  std::shared_ptr<lib::mongo::detail::Pool> pool;
  std::shared_ptr<lib::mongo::detail::LoopRoute> route;
};

Routed RouteOf(const std::string& uri) {
  lib::mongo::detail::init_driver();
  auto pool = std::make_shared<lib::mongo::detail::Pool>();
  pool->uri = mongoc_uri_new(uri.c_str());
  pool->pool = mongoc_client_pool_new(pool->uri);
  mongoc_client_pool_set_error_api(pool->pool, MONGOC_ERROR_API_VERSION_2);
  return {pool, lib::mongo::detail::loop_route(pool->uri, pool)};
}

std::optional<lib::mongo::Outcome<Document>> FindOnLoop(
    const std::shared_ptr<lib::mongo::detail::LoopRoute>& route, const Collection& collection,
    const char* filter) {
  const Document parsed = Json(filter);
  return Await(lib::mongo::detail::find_first_on_loop(route, collection.database(),
                                                      collection.name(), parsed,
                                                      steady_clock::now() + milliseconds(5000)));
}

int NumberIn(const Document& document) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, document.get(), "n")) return -1;
  return bson_iter_int32(&iter);
}

// The loop itself finds the document of "a@x.test" with its number `n`, and no document for
// "b@x.test", both over one connection.
void ExpectTheLoopAnswers(const std::shared_ptr<lib::mongo::detail::LoopRoute>& route,
                          const Collection& collection, int n) {
  const std::optional<lib::mongo::Outcome<Document>> found =
      FindOnLoop(route, collection, R"({"email": "a@x.test"})");
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->ok()) << found->error().message;
  EXPECT_EQ(NumberIn(**found), n);
  const std::optional<lib::mongo::Outcome<Document>> missing =
      FindOnLoop(route, collection, R"({"email": "b@x.test"})");
  ASSERT_TRUE(missing.has_value());
  ASSERT_FALSE(missing->ok());
  EXPECT_EQ(missing->error().message, "mongo: no documents in result");
  EXPECT_EQ(route->open.load(), 1u);
}

TEST_F(MongoClientTest, TheLoopAnswersFindsItselfAndLeavesRefusedOnesToTheDriver) {
  Collection people = Fresh();
  ASSERT_TRUE(Await(people.insert_one(Json(R"({"email": "a@x.test", "n": 3})"))).ok());
  const Routed routed = RouteOf(server_->uri());
  ASSERT_NE(routed.route, nullptr);
  ExpectTheLoopAnswers(routed.route, people, 3);

  EXPECT_FALSE(FindOnLoop(routed.route, people, R"({"$bogus": 1})").has_value());
  // One connection served every find in turn, the refused one included, and a refused filter
  // is no reason to leave the server.
  EXPECT_EQ(routed.route->open.load(), 1u);
  EXPECT_FALSE(routed.route->resting());
  EXPECT_NE(routed.route->server(), nullptr);
}

// The server tells the two paths apart: the driver sends its implicit session ("lsid") with
// each find to a server that has sessions, the loops send none.
TEST(MongoLoopFinds, OffSendsEveryFindToTheDriver) {
  const struct {
    lib::mongo::LoopFinds loop_finds;
    int on_loops;
  } cases[] = {{lib::mongo::LoopFinds::kOn, 3}, {lib::mongo::LoopFinds::kOff, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on_loops);
    test::ScriptedMongoServer server;
    lib::Result<Client> client = Client::connect("mongodb://" + server.host() + "/", c.loop_finds);
    ASSERT_TRUE(client.ok()) << client.error().message;
    const Collection people = client->collection("client_test", "people");
    for (int i = 0; i < 3; ++i) {
      const lib::mongo::Outcome<Document> found =
          Await(people.find_one(Json(R"({"email": "a@x.test"})")));
      EXPECT_TRUE(found.error().not_found()) << found.error().message;
    }
    int on_loops = 0;
    int on_driver = 0;
    for (const test::ReceivedCommand& command : server.received()) {
      if (command.name != "find") continue;
      ++(bson_has_field(command.command.get(), "lsid") ? on_driver : on_loops);
    }
    EXPECT_EQ(on_loops, c.on_loops);
    EXPECT_EQ(on_driver, 3 - c.on_loops);
  }
}

// The memory this process holds now.
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A server that announces a reply of 47 MB to each find and sends 1 KB of it.
std::optional<test::ScriptedAnswer> AnnouncingHugeReplies(const test::ReceivedCommand& command) {
  if (command.name != "find") return std::nullopt;
  std::vector<std::uint8_t> raw(16 + 1024, 'x');
  const std::uint32_t length = 47'000'000;
  for (std::size_t i = 0; i < 4; ++i) raw[i] = static_cast<std::uint8_t>(length >> (8 * i));
  return test::ScriptedAnswer{.raw = std::move(raw)};
}

TEST(MongoLoopReplies, AnAnnouncedReplyCostsOnlyTheBytesThatArrive) {
  test::ScriptedMongoServer server(AnnouncingHugeReplies);
  const Routed routed = RouteOf("mongodb://" + server.host() + "/?maxPoolSize=20");
  ASSERT_NE(routed.route, nullptr);
  boost::asio::io_context& context = test::AwaitContext();
  context.restart();
  const std::size_t before = ResidentBytes();
  std::size_t during = 0;
  std::vector<std::optional<std::optional<lib::mongo::Outcome<Document>>>> found(10);
  const auto deadline = steady_clock::now() + milliseconds(1500);
  for (auto& slot : found) {
    boost::asio::co_spawn(
        context,
        [&routed, &slot, deadline]() -> boost::asio::awaitable<void> {
          const Document filter = Json(R"({"email": "a@x.test"})");
          slot.emplace(co_await lib::mongo::detail::find_first_on_loop(routed.route, "client_test",
                                                                       "people", filter, deadline));
        },
        boost::asio::detached);
  }
  boost::asio::steady_timer sample(context, milliseconds(1000));
  sample.async_wait([&](boost::system::error_code) { during = ResidentBytes(); });
  context.run();
  // Ten replies of 47 MB would take 470 MB; what arrived is 10 KB.
  EXPECT_LT(during - std::min(during, before), std::size_t{100'000'000});
  for (const auto& slot : found) {
    ASSERT_TRUE(slot && *slot);
    EXPECT_EQ((*slot)->error().kind, lib::mongo::Failure::Kind::kTimeout);
  }
}

// A server whose SCRAM challenge asks for `count` iterations.
test::ScriptedMongoServer::Script ChallengingWith(std::string count) {
  return [count](const test::ReceivedCommand& command) -> std::optional<test::ScriptedAnswer> {
    if (command.name != "saslStart") return std::nullopt;
    bson_iter_t iter;
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    if (!bson_iter_init_find(&iter, command.command.get(), "payload")) return std::nullopt;
    bson_iter_binary(&iter, nullptr, &length, &data);
    const std::string first(reinterpret_cast<const char*>(data), length);
    const std::string challenge =
        "r=" + first.substr(first.find(",r=") + 3) + "srv,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=" + count;
    Document reply = Json(R"({"ok": 1, "conversationId": 1, "done": false})");
    bson_append_binary(reply.get(), "payload", -1, BSON_SUBTYPE_BINARY,
                       reinterpret_cast<const std::uint8_t*>(challenge.data()),
                       static_cast<std::uint32_t>(challenge.size()));
    return test::ScriptedAnswer{.reply = std::move(reply)};
  };
}

TEST(MongoLoopScram, ACountOutOfBoundsIsARefusalAndNoProofIsComputed) {
  const struct {
    const char* count;
    bool proof_sent;
  } cases[] = {{"4096", true},        {"4095", false},       {"10000001", false},
               {"2147483648", false}, {"4294967297", false}, {"04096", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    test::ScriptedMongoServer server(ChallengingWith(c.count));
    const Routed routed =
        RouteOf("mongodb://user:pw@" + server.host() + "/?authMechanism=SCRAM-SHA-256");
    ASSERT_NE(routed.route, nullptr);
    const Document filter = Json(R"({"email": "a@x.test"})");
    const auto started = steady_clock::now();
    const std::optional<lib::mongo::Outcome<Document>> found =
        Await(lib::mongo::detail::find_first_on_loop(routed.route, "client_test", "people", filter,
                                                     started + milliseconds(5000)));
    EXPECT_FALSE(found.has_value());
    EXPECT_LT(steady_clock::now() - started, milliseconds(2000));
    EXPECT_TRUE(routed.route->resting());
    // The scripted server takes no proof: a count within the bounds is refused one step later.
    bool proof_sent = false;
    for (const test::ReceivedCommand& command : server.received()) {
      proof_sent = proof_sent || command.name == "saslContinue";
    }
    EXPECT_EQ(proof_sent, c.proof_sent);
  }
}

// The connections that sent the server a find or an insert, those of the loops (finds without
// a session) apart.
struct Used {
  std::set<std::uint64_t> all;
  std::set<std::uint64_t> by_loops;
};

Used UsedConnections(const test::ScriptedMongoServer& server) {
  Used used;
  for (const test::ReceivedCommand& command : server.received()) {
    if (command.name != "find" && command.name != "insert") continue;
    used.all.insert(command.connection);
    if (command.name == "find" && !bson_has_field(command.command.get(), "lsid")) {
      used.by_loops.insert(command.connection);
    }
  }
  return used;
}

TEST(MongoLoopBudget, TheLoopsAndTheDriverTogetherStayWithinMaxPoolSize) {
  // Each find and insert takes a while, so that both paths open all they may.
  test::ScriptedMongoServer server([](const test::ReceivedCommand& command) {
    if (command.name == "find" || command.name == "insert") {
      std::this_thread::sleep_for(milliseconds(50));
    }
    return std::optional<test::ScriptedAnswer>();
  });
  lib::Result<Client> client = Client::connect("mongodb://" + server.host() + "/?maxPoolSize=4");
  ASSERT_TRUE(client.ok());
  const Collection people = client->collection("client_test", "people");
  boost::asio::io_context& context = test::AwaitContext();
  context.restart();
  int answered = 0;
  for (int i = 0; i < 16; ++i) {
    boost::asio::co_spawn(
        context,
        [&people, &answered]() -> boost::asio::awaitable<void> {
          Document filter = Json(R"({"email": "a@x.test"})");
          const lib::mongo::Outcome<Document> found = co_await people.find_one(std::move(filter));
          Document document = Json(R"({"email": "b@x.test"})");
          const lib::mongo::Outcome<void> inserted =
              co_await people.insert_one(std::move(document));
          if (found.error().not_found() && inserted.ok()) ++answered;
        },
        boost::asio::detached);
  }
  context.run();
  EXPECT_EQ(answered, 16);
  const Used used = UsedConnections(server);
  EXPECT_LE(used.all.size(), 4u);
  // The loops' half of the budget.
  EXPECT_EQ(used.by_loops.size(), 2u);
}

TEST(MongoLoopIdle, AConnectionIdleLongerThanMaxIdleTimeMSIsClosed) {
  const struct {
    const char* options;
    std::size_t connections;
  } cases[] = {{"", 1}, {"?maxIdleTimeMS=200", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    test::ScriptedMongoServer server;
    const Routed routed = RouteOf("mongodb://" + server.host() + "/" + c.options);
    const Collection people = Client().collection("client_test", "people");
    ASSERT_TRUE(FindOnLoop(routed.route, people, R"({"email": "a@x.test"})").has_value());
    std::this_thread::sleep_for(milliseconds(500));
    ASSERT_TRUE(FindOnLoop(routed.route, people, R"({"email": "a@x.test"})").has_value());
    EXPECT_EQ(UsedConnections(server).by_loops.size(), c.connections);
    EXPECT_EQ(routed.route->open.load(), 1u);
  }
}

TEST(MongoLoopIdle, AConnectionDroppedWhileIdleCostsOneRetryOnTheLoop) {
  for (const auto drop :
       {test::ScriptedMongoServer::Drop::kClose, test::ScriptedMongoServer::Drop::kReset}) {
    SCOPED_TRACE(drop == test::ScriptedMongoServer::Drop::kClose ? "closed" : "reset");
    test::ScriptedMongoServer server;
    const Routed routed = RouteOf("mongodb://" + server.host() + "/");
    const Collection people = Client().collection("client_test", "people");
    ASSERT_TRUE(FindOnLoop(routed.route, people, R"({"email": "a@x.test"})").has_value());
    server.drop_connections(drop);
    std::this_thread::sleep_for(milliseconds(100));
    const std::optional<lib::mongo::Outcome<Document>> found =
        FindOnLoop(routed.route, people, R"({"email": "a@x.test"})");
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->error().not_found()) << found->error().message;
    EXPECT_EQ(UsedConnections(server).by_loops.size(), 2u);
    EXPECT_FALSE(routed.route->resting());
  }
}

// The keepalive timers of this process's connections to the port: /proc/net/tcp shows each
// established socket's timer ("02" for keepalive) and its time left in hundredths of a second.
struct Timer {
  int kind;
  long left;
};

std::vector<Timer> TimersOfConnectionsTo(std::uint16_t port) {
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);
  std::vector<Timer> timers;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    if (state != "01" || std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16) != port) {
      continue;
    }
    timers.push_back(
        {std::stoi(timer.substr(0, 2), nullptr, 16), std::stol(timer.substr(3), nullptr, 16)});
  }
  return timers;
}

TEST(MongoLoopIdle, LoopConnectionsCarryTcpKeepaliveAsTheDriversDo) {
  test::ScriptedMongoServer server;
  const Routed routed = RouteOf("mongodb://" + server.host() + "/");
  const Collection people = Client().collection("client_test", "people");
  ASSERT_TRUE(FindOnLoop(routed.route, people, R"({"email": "a@x.test"})").has_value());
  // The driver's monitoring connection and the loop's.
  const std::vector<Timer> timers = TimersOfConnectionsTo(server.port());
  ASSERT_GE(timers.size(), 2u);
  for (const Timer& timer : timers) {
    EXPECT_EQ(timer.kind, 2);
    EXPECT_LE(timer.left, 120 * 100);
  }
}

// The text at a dotted path of the command's "client" document; "-" when there is none.
std::string ClientField(const test::ReceivedCommand& hello, const char* path) {
  bson_iter_t iter;
  bson_iter_t field;
  if (!bson_iter_init(&iter, hello.command.get()) ||
      !bson_iter_find_descendant(&iter, (std::string("client.") + path).c_str(), &field) ||
      !BSON_ITER_HOLDS_UTF8(&field)) {
    return "-";
  }
  return bson_iter_utf8(&field, nullptr);
}

TEST(MongoLoopMetadata, TheLoopsHandshakeNamesTheClientAsTheDriversDoes) {
  test::ScriptedMongoServer server;
  lib::Result<Client> client =
      Client::connect("mongodb://" + server.host() + "/?appname=accounts-test");
  ASSERT_TRUE(client.ok());
  const Collection people = client->collection("client_test", "people");
  ASSERT_TRUE(Await(people.find_one(Json(R"({"email": "a@x.test"})"))).error().not_found());
  const Used used = UsedConnections(server);
  ASSERT_EQ(used.by_loops.size(), 1u);
  std::optional<test::ReceivedCommand> by_driver;
  std::optional<test::ReceivedCommand> by_loop;
  for (const test::ReceivedCommand& command : server.received()) {
    if (!bson_has_field(command.command.get(), "client")) continue;
    (used.by_loops.contains(command.connection) ? by_loop : by_driver) = command;
  }
  ASSERT_TRUE(by_driver && by_loop);
  EXPECT_EQ(ClientField(*by_loop, "application.name"), "accounts-test");
  for (const char* path : {"application.name", "driver.name", "driver.version", "os.type",
                           "os.name", "os.version", "os.architecture"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ClientField(*by_loop, path), ClientField(*by_driver, path));
  }
}

// Two members of the replica set "rs0"; `primary` says which one answers as the primary. A
// member that is not refuses finds with "not primary" where `refuse_finds` says so, and
// otherwise answers them, as a primary cut off from the others still would.
struct Members {
  std::atomic<int> primary = 0;
  std::string hosts[2];
  bool refuse_finds = false;
};

test::ScriptedMongoServer::Script MemberScript(Members& members, int self) {
  return [&members, self](const test::ReceivedCommand& command) {
    const bool primary = members.primary.load() == self;
    if (command.name == "find" && !primary && members.refuse_finds) {
      return std::optional<test::ScriptedAnswer>(test::ScriptedAnswer{
          .reply = Json(R"({"ok": 0, "code": 10107, "errmsg": "not primary"})")});
    }
    if (command.name != "hello" && command.name != "isMaster" && command.name != "ismaster") {
      return std::optional<test::ScriptedAnswer>();
    }
    Document reply = Json(R"({"ok": 1, "helloOk": true, "maxWireVersion": 17,
        "minWireVersion": 0, "maxBsonObjectSize": 16777216, "maxMessageSizeBytes": 48000000,
        "maxWriteBatchSize": 100000, "logicalSessionTimeoutMinutes": 30, "setName": "rs0",
        "setVersion": 1})");
    BSON_APPEND_BOOL(reply.get(), "isWritablePrimary", primary);
    BSON_APPEND_BOOL(reply.get(), "ismaster", primary);
    BSON_APPEND_BOOL(reply.get(), "secondary", !primary);
    BSON_APPEND_UTF8(reply.get(), "me", members.hosts[self].c_str());
    if (primary) {
      BSON_APPEND_UTF8(reply.get(), "primary", members.hosts[self].c_str());
      bson_oid_t election;
      bson_oid_init_from_string(
          &election, self == 0 ? "000000000000000000000001" : "000000000000000000000002");
      BSON_APPEND_OID(reply.get(), "electionId", &election);
    }
    bson_t hosts;
    BSON_APPEND_ARRAY_BEGIN(reply.get(), "hosts", &hosts);
    BSON_APPEND_UTF8(&hosts, "0", members.hosts[0].c_str());
    BSON_APPEND_UTF8(&hosts, "1", members.hosts[1].c_str());
    bson_append_array_end(reply.get(), &hosts);
    return std::optional<test::ScriptedAnswer>(test::ScriptedAnswer{.reply = std::move(reply)});
  };
}

std::size_t LoopFindsOn(const test::ScriptedMongoServer& server) {
  std::size_t finds = 0;
  for (const test::ReceivedCommand& command : server.received()) {
    if (command.name == "find" && !bson_has_field(command.command.get(), "lsid")) ++finds;
  }
  return finds;
}

TEST(MongoLoopTopology, TheLoopsFollowTheDriverToANewPrimaryWithinAHeartbeat) {
  for (const bool refuse_finds : {false, true}) {
    SCOPED_TRACE(refuse_finds);
    Members members;
    members.refuse_finds = refuse_finds;
    test::ScriptedMongoServer first;
    test::ScriptedMongoServer second;
    members.hosts[0] = first.host();
    members.hosts[1] = second.host();
    first.set_script(MemberScript(members, 0));
    second.set_script(MemberScript(members, 1));
    lib::Result<Client> client = Client::connect("mongodb://" + first.host() + "," + second.host() +
                                                 "/?replicaSet=rs0&heartbeatFrequencyMS=500");
    ASSERT_TRUE(client.ok());
    const Collection people = client->collection("client_test", "people");
    // Every find is answered, by the loops or, while they rest, by the driver.
    const auto find = [&people] {
      const lib::mongo::Outcome<Document> found =
          Await(people.find_one(Json(R"({"email": "a@x.test"})")));
      EXPECT_TRUE(found.error().not_found()) << found.error().message;
    };
    find();
    ASSERT_EQ(LoopFindsOn(first), 1u);

    members.primary = 1;
    const auto changed = steady_clock::now();
    while (LoopFindsOn(second) == 0 && steady_clock::now() - changed < std::chrono::seconds(10)) {
      find();
      std::this_thread::sleep_for(milliseconds(50));
    }
    // One heartbeat for the driver to see the change, with room for a slow machine.
    EXPECT_LT(steady_clock::now() - changed, milliseconds(3000));
    const std::size_t on_first = LoopFindsOn(first);
    for (int i = 0; i < 5; ++i) find();
    EXPECT_EQ(LoopFindsOn(first), on_first);
    EXPECT_GE(LoopFindsOn(second), 6u);
  }
}

TEST(MongoLoopRoute, TheLoopsServeStringsWithTcpOrTlsAndScramSha256) {
  lib::mongo::detail::init_driver();
  struct Case {
    const char* uri;
    bool routed;
  } cases[] = {
      {"mongodb://127.0.0.1:27017/", true},
      {"mongodb://localhost:27017/?maxPoolSize=7&appname=accounts", true},
      {"mongodb://127.0.0.1:27017,127.0.0.1:27018/", true},
      {"mongodb://127.0.0.1:27017/?replicaSet=rs0", true},
      {"mongodb://user:secret@127.0.0.1:27017/", true},
      {"mongodb://user:secret@127.0.0.1:27017/?authMechanism=SCRAM-SHA-256&authSource=shop", true},
      {"mongodb://user:se%20cr%7Eet@127.0.0.1:27017/", true},
      {"mongodb://127.0.0.1:27017/?readConcernLevel=local", true},
      {"mongodb://127.0.0.1:27017/?readConcernLevel=majority&w=majority", true},
      {"mongodb://127.0.0.1:27017/?readPreference=primary", true},
      {"mongodb://user:secret@db1:27017,db2:27017/?replicaSet=rs0&readConcernLevel=majority", true},
      {"mongodb://user:secret@127.0.0.1:27017/?authMechanism=SCRAM-SHA-1", false},
      {"mongodb://user:secret@127.0.0.1:27017/?authMechanism=PLAIN", false},
      {"mongodb://127.0.0.1:27017/?authMechanism=MONGODB-X509&tls=true", false},
      {"mongodb://user@127.0.0.1:27017/?authMechanism=MONGODB-AWS", false},
      {"mongodb://user:p%C3%A4ss@127.0.0.1:27017/", false},
      {"mongodb://user:tab%09@127.0.0.1:27017/", false},
      {"mongodb://127.0.0.1:27017/?tls=true", true},
      {"mongodb://user:secret@db1,db2/?tls=true&replicaSet=rs0&tlsInsecure=true", true},
      {"mongodb://127.0.0.1:27017/?readPreference=secondaryPreferred", false},
      {"mongodb://127.0.0.1:27017/?readPreference=primaryPreferred", false},
      {"mongodb://127.0.0.1:27017/?readConcernLevel=snapshot", false},
      {"mongodb://127.0.0.1:27017/?compressors=zlib", false},
      {"mongodb://127.0.0.1:27017/?loadBalanced=true", false},
      {"mongodb://127.0.0.1:27017/?maxPoolSize=1", false},
      {"mongodb+srv://cluster.example.test/", true},
      {"mongodb://%2Ftmp%2Fmongodb.sock/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    bson_error_t error;
    mongoc_uri_t* uri = mongoc_uri_new_with_error(c.uri, &error);
    ASSERT_NE(uri, nullptr) << error.message;
    const std::shared_ptr<lib::mongo::detail::LoopRoute> route =
        lib::mongo::detail::loop_route(uri, {});
    mongoc_uri_destroy(uri);
    EXPECT_EQ(route != nullptr, c.routed);
  }

  struct Taken {
    const char* uri;
    // The loops' half of the budget.
    std::size_t limit;
    std::chrono::milliseconds idle_limit;
    const char* read_concern;
    const char* replica_set;
    const char* source;
    bool negotiate;
  } taken[] = {
      {"mongodb://127.0.0.1:27017/?maxPoolSize=7&maxIdleTimeMS=250", 3, milliseconds(250), "", "",
       nullptr, false},
      {"mongodb://u:p@127.0.0.1/?replicaSet=rs0&readConcernLevel=majority", 50, milliseconds(0),
       "majority", "rs0", "admin", true},
      {"mongodb://u:p@127.0.0.1/shop?authMechanism=SCRAM-SHA-256", 50, milliseconds(0), "", "",
       "shop", false},
      {"mongodb://u:p@127.0.0.1/shop?authSource=users", 50, milliseconds(0), "", "", "users", true},
  };
  for (const Taken& t : taken) {
    SCOPED_TRACE(t.uri);
    mongoc_uri_t* uri = mongoc_uri_new(t.uri);
    const std::shared_ptr<lib::mongo::detail::LoopRoute> route =
        lib::mongo::detail::loop_route(uri, {});
    mongoc_uri_destroy(uri);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->limit, t.limit);
    EXPECT_EQ(route->idle_limit, t.idle_limit);
    EXPECT_EQ(route->read_concern, t.read_concern);
    EXPECT_EQ(route->replica_set, t.replica_set);
    ASSERT_EQ(route->credentials.has_value(), t.source != nullptr);
    if (t.source == nullptr) continue;
    EXPECT_EQ(route->credentials->username, "u");
    EXPECT_EQ(route->credentials->password, "p");
    EXPECT_EQ(route->credentials->source, t.source);
    EXPECT_EQ(route->credentials->negotiate, t.negotiate);
  }
}

// Inserts the document into the collection of "client_test" through a client of the string.
void WriteThroughTheDriver(const std::string& uri, const char* collection, const char* document) {
  lib::Result<Client> client = Client::connect(uri);
  ASSERT_TRUE(client.ok()) << client.error().message;
  ASSERT_TRUE(Await(client->collection("client_test", collection).insert_one(Json(document))).ok());
}

// A server that asks for credentials and answers as the primary of "rs0", with a document
// written through the driver by its user.
class MongoLoopCredentialsTest : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "accounts";
  static constexpr const char* kPassword = "s3cret=pass,word";

  static void SetUpTestSuite() {
    if (!test::MongoServer::with_options()) return;
    server_ =
        new test::MongoServer({.username = kUser, .password = kPassword, .replica_set = "rs0"});
    WriteThroughTheDriver(Uri(), "credentials", R"({"email": "a@x.test", "n": 4})");
  }
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "credentials need the FerretDB test server";
  }

  // The password is percent-encoded, as a connection string needs it.
  static std::string Uri(const std::string& options = "") {
    return server_->uri_as(kUser, "s3cret%3Dpass%2Cword", options);
  }

  static test::MongoServer* server_;
};

test::MongoServer* MongoLoopCredentialsTest::server_ = nullptr;

TEST_F(MongoLoopCredentialsTest, TheLoopsAuthenticateAndFollowTheReplicaSetAndTheReadConcern) {
  for (const std::string options :
       {"", "?replicaSet=rs0&readConcernLevel=majority", "?authMechanism=SCRAM-SHA-256"}) {
    SCOPED_TRACE(options);
    lib::Result<Client> client = Client::connect(Uri(options));
    ASSERT_TRUE(client.ok());
    const Collection items = client->collection("client_test", "credentials");
    const Routed routed = RouteOf(Uri(options));
    ASSERT_NE(routed.route, nullptr);

    // The authenticated connection is kept for the second find.
    ExpectTheLoopAnswers(routed.route, items, 4);

    lib::mongo::Outcome<Document> through_client =
        Await(items.find_one(Json(R"({"email": "a@x.test"})")));
    ASSERT_TRUE(through_client.ok()) << through_client.error().message;
    EXPECT_EQ(NumberIn(*through_client), 4);
  }
}

TEST_F(MongoLoopCredentialsTest, ARefusedConnectionLeavesTheFindsToTheDriverForAWhile) {
  // The user exists with SCRAM-SHA-1 alone, which the loops do not speak.
  {
    mongoc_client_t* raw = mongoc_client_new(Uri().c_str());
    const Document command = Json(R"({"createUser": "legacy", "pwd": "old-pass", "roles": [],)"
                                  R"( "mechanisms": ["SCRAM-SHA-1"]})");
    bson_error_t error;
    const bool created =
        mongoc_client_command_simple(raw, "admin", command.get(), nullptr, nullptr, &error);
    mongoc_client_destroy(raw);
    ASSERT_TRUE(created) << error.message;
  }
  struct Case {
    std::string uri;
    // The server refused the loop's connection (rather than the driver selecting none).
    bool refused;
    bool driver_finds;
  } cases[] = {
      {server_->uri_as(kUser, "wrong", "?serverSelectionTimeoutMS=500"), true, false},
      {server_->uri_as("legacy", "old-pass"), true, true},
      {Uri("?replicaSet=other&serverSelectionTimeoutMS=500"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const Routed routed = RouteOf(c.uri);
    ASSERT_NE(routed.route, nullptr);
    lib::Result<Client> client = Client::connect(c.uri);
    ASSERT_TRUE(client.ok());
    const Collection items = client->collection("client_test", "credentials");

    EXPECT_FALSE(FindOnLoop(routed.route, items, R"({"email": "a@x.test"})").has_value());
    EXPECT_EQ(routed.route->open.load(), 0u);
    EXPECT_EQ(routed.route->resting(), c.refused);
    lib::mongo::Outcome<Document> through_client =
        Await(items.find_one(Json(R"({"email": "a@x.test"})")));
    if (c.driver_finds) {
      ASSERT_TRUE(through_client.ok()) << through_client.error().message;
      EXPECT_EQ(NumberIn(*through_client), 4);
    } else {
      // The driver's own words.
      ASSERT_FALSE(through_client.ok());
      EXPECT_FALSE(through_client.error().not_found());
      EXPECT_FALSE(through_client.error().message.empty());
    }
  }
}

// A server that asks for credentials over TLS, its certificate naming 127.0.0.1 alone.
class MongoLoopTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::MongoServer::with_options()) return;
    server_ = new test::MongoServer({.username = "accounts", .password = "tls-pass", .tls = true});
    WriteThroughTheDriver(Uri("127.0.0.1", WithAuthority()), "tls",
                          R"({"email": "a@x.test", "n": 6})");
  }
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "TLS needs the FerretDB test server";
  }

  // The TLS listener by `host`, with the test authority and `options` after it.
  static std::string Uri(const std::string& host, const std::string& options) {
    return "mongodb://accounts:tls-pass@" + host + ":" + std::to_string(server_->tls_port()) +
           "/?tls=true&serverSelectionTimeoutMS=500&connectTimeoutMS=1000" + options;
  }
  static std::string WithAuthority(const std::string& options = "") {
    return "&tlsCAFile=" + server_->ca_file().string() + options;
  }

  static test::MongoServer* server_;
};

test::MongoServer* MongoLoopTlsTest::server_ = nullptr;

TEST_F(MongoLoopTlsTest, TheLoopsCheckTheCertificateAsTheDriverDoes) {
  struct Case {
    std::string uri;
    bool answered;
  } cases[] = {
      {Uri("127.0.0.1", WithAuthority()), true},
      {Uri("127.0.0.1", WithAuthority("&readConcernLevel=majority")), true},
      // The certificate does not name "localhost".
      {Uri("localhost", WithAuthority()), false},
      {Uri("localhost", WithAuthority("&tlsAllowInvalidHostnames=true")), true},
      // The system's authorities did not issue it.
      {Uri("127.0.0.1", ""), false},
      {Uri("127.0.0.1", "&tlsAllowInvalidCertificates=true"), true},
      // Taking any certificate, the driver does not look at the host either.
      {Uri("localhost", "&tlsAllowInvalidCertificates=true"), true},
      {Uri("localhost", "&tlsInsecure=true"), true},
      // A certificate of the client's own, its key in the clear or opened by the password.
      {Uri("127.0.0.1",
           WithAuthority("&tlsCertificateKeyFile=" + server_->file("client.pem").string())),
       true},
      {Uri("127.0.0.1",
           WithAuthority("&tlsCertificateKeyFile=" + server_->file("client-locked.pem").string() +
                         "&tlsCertificateKeyFilePassword=key-pass")),
       true},
      // The plain listener does not speak TLS.
      {server_->uri_as(
           "accounts", "tls-pass",
           "?tls=true&serverSelectionTimeoutMS=500&connectTimeoutMS=1000" + WithAuthority()),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const Routed routed = RouteOf(c.uri);
    ASSERT_NE(routed.route, nullptr);
    ASSERT_NE(routed.route->tls, nullptr);
    lib::Result<Client> client = Client::connect(c.uri);
    ASSERT_TRUE(client.ok());
    const Collection items = client->collection("client_test", "tls");

    const std::optional<lib::mongo::Outcome<Document>> on_loop =
        FindOnLoop(routed.route, items, R"({"email": "a@x.test"})");
    lib::mongo::Outcome<Document> through_client =
        Await(items.find_one(Json(R"({"email": "a@x.test"})")));
    // The loops answer exactly where the driver does.
    EXPECT_EQ(through_client.ok(), c.answered)
        << (through_client.ok() ? "" : through_client.error().message);
    EXPECT_EQ(on_loop.has_value(), c.answered);
    if (c.answered) {
      ASSERT_TRUE(on_loop->ok()) << on_loop->error().message;
      EXPECT_EQ(NumberIn(**on_loop), 6);
      EXPECT_EQ(routed.route->open.load(), 1u);
    } else {
      EXPECT_EQ(routed.route->open.load(), 0u);
      EXPECT_TRUE(routed.route->resting() || !routed.route->server());
    }
  }
}

TEST_F(MongoLoopTlsTest, AFileThatCannotBeReadLeavesTheStringToTheDriver) {
  const std::string locked = server_->file("client-locked.pem").string();
  for (const std::string& options :
       {WithAuthority("&tlsCAFile=/nonexistent/ca.pem"),
        WithAuthority("&tlsCertificateKeyFile=/nonexistent.pem"),
        WithAuthority("&tlsCertificateKeyFile=" + locked),
        WithAuthority("&tlsCertificateKeyFile=" + locked + "&tlsCertificateKeyFilePassword=no")}) {
    SCOPED_TRACE(options);
    EXPECT_EQ(RouteOf(Uri("127.0.0.1", options)).route, nullptr);
  }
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
