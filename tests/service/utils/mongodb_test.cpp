/*
 * Exercises the MongoDB driver set-up and the account collections against a real server. The
 * fixture provides the start-up state, after which each test writes records through the utils
 * functions and reads them back both as models and as raw documents. The raw reads show the stored
 * key order and BSON types, which a model would hide. The tests use addresses of their own, so
 * their records do not meet in the shared collections. The last two tests start the driver in a
 * child process, because a failed start-up ends the process.
 */
#include "utils/mongodb.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/await.hpp"
#include "tests/support/documents.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/sample_records.hpp"
#include "tests/support/service_stores.hpp"

namespace {

using std::chrono::steady_clock;
using test::At;
using test::Await;
using test::KeysAndTypes;
using test::KeyType;

// The stores of start-up, as the service's other tests have them.
class MongoDriverTest : public test::ServiceStores {};

// The string of start-up names kStartUpDatabase, which the collections do not follow.
TEST_F(MongoDriverTest, InitPrintsReadyAndBindsBothCollections) {
  // The whole output is compared, so an extra line printed at start-up would fail here as well.
  EXPECT_EQ(MongoStartUpLines(), "MongoDB is ready\n");
  EXPECT_EQ(utils::PreUserData.database(), "Pelmora-shop");
  EXPECT_EQ(utils::PreUserData.name(), "preusers");
  EXPECT_EQ(utils::User.database(), "Pelmora-shop");
  EXPECT_EQ(utils::User.name(), "users");
  // The ping takes a point in time as its deadline, not a duration, hence the five seconds added
  // to the present.
  EXPECT_TRUE(utils::MongoDB.ping_primary(steady_clock::now() + std::chrono::seconds(5)).ok());
}

// Follows one address through its first registration and a repeat of it. The repeat must replace
// the registration's details in the same document, keep its creation date and raise its count of
// sent messages.
TEST_F(MongoDriverTest, PreuserIsStoredWithItsKeysAndARepeatStoresItsRegistration) {
  models::PreusersMongo record = test::SamplePreuser();
  record.Email = "ann@preuser.test";
  ASSERT_TRUE(Await(utils::InsertPreuser(record)).ok());

  lib::mongo::Outcome<lib::mongo::Document> raw = Await(utils::FindPreuserRawByEmail(record.Email));
  ASSERT_TRUE(raw.ok()) << raw.error().message;
  // The comparison covers order as well as names and types, so adding, moving or retyping a stored
  // field has to be matched here. The same list is used again after the update, which must not
  // change the document's shape.
  const std::vector<KeyType> expected = {
      {"_id", BSON_TYPE_OID},
      {"username", BSON_TYPE_UTF8},
      {"uuid", BSON_TYPE_UTF8},
      {"email", BSON_TYPE_UTF8},
      {"hash_password", BSON_TYPE_UTF8},
      {"phone_number", BSON_TYPE_UTF8},
      {"created_date", BSON_TYPE_DATE_TIME},
      {"update_date", BSON_TYPE_DATE_TIME},
      {"verify_sent_count", BSON_TYPE_INT32},
  };
  EXPECT_EQ(KeysAndTypes(*raw), expected);
  EXPECT_EQ(models::ReadVerifySentCount(*raw), 1);

  // The copy keeps the address, which is the key of the update, and changes each of the other
  // fields set below.
  models::PreusersMongo repeat = record;
  repeat.Username = "anne";
  repeat.UUID = "7ba7b810-9dad-11d1-80b4-00c04fd430c8";
  repeat.HashPassword = "$2a$10$other";
  repeat.PhoneNumber = "0999";
  // This date differs from the stored one on purpose: the check on CreatedDate further down would
  // otherwise pass even if the update overwrote it.
  repeat.CreatedDate = At(1700000009999);
  repeat.UpdateDate = At(1700000005432);
  lib::mongo::Outcome<lib::mongo::UpdateCounts> updated =
      Await(utils::UpdatePreuserRegistration(repeat));
  ASSERT_TRUE(updated.ok()) << updated.error().message;
  EXPECT_EQ(updated->matched, 1);

  lib::mongo::Outcome<models::PreusersMongo> read = Await(utils::FindPreuserByEmail(record.Email));
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->Username, repeat.Username);
  EXPECT_EQ(read->UUID, repeat.UUID);
  EXPECT_EQ(read->HashPassword, repeat.HashPassword);
  EXPECT_EQ(read->PhoneNumber, repeat.PhoneNumber);
  EXPECT_EQ(read->CreatedDate, record.CreatedDate);
  EXPECT_EQ(read->UpdateDate, At(1700000005432));
  // The insert left the count at 1 and the update raised it by one, so the registration now reads
  // 2.
  EXPECT_EQ(read->VerifySentCount, 2);
  lib::mongo::Outcome<lib::mongo::Document> raw_after =
      Await(utils::FindPreuserRawByEmail(record.Email));
  ASSERT_TRUE(raw_after.ok());
  EXPECT_EQ(KeysAndTypes(*raw_after), expected);
  EXPECT_EQ(models::ReadVerifySentCount(*raw_after), 2);

  // The first address differs from the stored one in case alone, which shows that the lookup is
  // case-sensitive. The second was never stored.
  for (const char* other : {"ANN@preuser.test", "nobody@preuser.test"}) {
    SCOPED_TRACE(other);
    lib::mongo::Outcome<models::PreusersMongo> missing = Await(utils::FindPreuserByEmail(other));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "mongo: no documents in result");
    EXPECT_TRUE(missing.error().not_found());
    models::PreusersMongo nobody = repeat;
    nobody.Email = other;
    lib::mongo::Outcome<lib::mongo::UpdateCounts> none =
        Await(utils::UpdatePreuserRegistration(nobody));
    // An update that finds no document is a success with 0 matched, unlike the find above, which
    // reports an error. Callers have to look at the count to notice it.
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->matched, 0);
  }
}

TEST_F(MongoDriverTest, UserIsStoredAndFoundByNameOrAddress) {
  models::UsersMongo user = test::SampleUser();
  user.Username = "bob";
  user.Email = "bob@user.test";

  // Absence is an ordinary answer here: the outcome is ok and holds false. The two levels are
  // checked apart, since a failed query must not be read as a free name.
  lib::mongo::Outcome<bool> before = Await(utils::ExistsUserByNameOrEmail("bob", "bob@user.test"));
  ASSERT_TRUE(before.ok()) << before.error().message;
  EXPECT_FALSE(*before);
  ASSERT_TRUE(Await(utils::InsertUser(user)).ok());

  // One matching field is enough, so a new name with a taken address still counts as existing.
  // Case matters in both fields, and two empty strings match nobody.
  struct Case {
    const char* username;
    const char* email;
    bool exists;
  } cases[] = {
      {"bob", "other@user.test", true},
      {"other", "bob@user.test", true},
      {"Bob", "BOB@user.test", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.username) + " " + c.email);
    lib::mongo::Outcome<bool> exists = Await(utils::ExistsUserByNameOrEmail(c.username, c.email));
    ASSERT_TRUE(exists.ok()) << exists.error().message;
    EXPECT_EQ(*exists, c.exists);
  }

  lib::mongo::Outcome<models::UsersMongo> read = Await(utils::FindUserByEmail(user.Email));
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_TRUE(read->Active);
  EXPECT_EQ(read->Username, "bob");
  EXPECT_EQ(read->VerifySentCount, user.VerifySentCount);
  EXPECT_EQ(read->UpdateDate, user.UpdateDate);

  // Read without the model, because a model could not show whether a key is absent from the stored
  // document.
  lib::mongo::Outcome<lib::mongo::Document> raw = Await(
      utils::User.find_one(lib::mongo::Document(BCON_NEW("email", BCON_UTF8("bob@user.test")))));
  ASSERT_TRUE(raw.ok());
  EXPECT_FALSE(bson_has_field(raw->get(), "uuid"));
  EXPECT_EQ(KeysAndTypes(*raw).front().key, "_id");
  EXPECT_EQ(KeysAndTypes(*raw).size(), 9u);
}

TEST(MongoDriverStop, EveryStartUpFailureIsAnAbnormalStop) {
  // The threadsafe style runs the test binary again for the child, so the child does not inherit a
  // fork of a process whose driver threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A port without a listener gives a refused connection. The 500 ms selection timeout keeps this
  // case well below the five-second bound checked in the loop.
  const std::string closed =
      "mongodb://127.0.0.1:" + std::to_string(test::RedisServer::free_port()) +
      "/?serverSelectionTimeoutMS=500";
  // The cases fail at different points: a wrong scheme, a port above the largest possible 65535,
  // and a well-formed address where no server answers.
  struct Case {
    std::string uri;
    std::string panic;
  } cases[] = {
      {"http://127.0.0.1:27017", "panic: Invalid URI Schema"},
      {"mongodb://127.0.0.1:99999", "panic: "},
      {closed, "panic: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto start = steady_clock::now();
    EXPECT_EXIT(utils::InitMongoDriver(c.uri), ::testing::ExitedWithCode(2), c.panic);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST(MongoDriverStop, AnUnreachableServerEndsStartUpWithinTenSeconds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No selection timeout is given in this string, so the wait measured below is the one that
  // start-up applies by itself.
  const std::string closed =
      "mongodb://127.0.0.1:" + std::to_string(test::RedisServer::free_port()) + "/";
  const auto start = steady_clock::now();
  EXPECT_EXIT(utils::InitMongoDriver(closed), ::testing::ExitedWithCode(2), "panic: ");
  const auto waited = steady_clock::now() - start;
  // The lower bound shows that start-up keeps trying for a while instead of giving up at the first
  // refusal. The upper bound leaves a few seconds beyond ten for starting the child process.
  EXPECT_GT(waited, std::chrono::seconds(8));
  EXPECT_LT(waited, std::chrono::seconds(14));
}

}  // namespace
