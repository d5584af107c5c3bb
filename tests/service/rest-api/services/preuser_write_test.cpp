/*
 * Checks what CheckAndWritePreuser stores, returns and prints when a registration is new,
 * repeated, abandoned or refused. Registration builds a record, Write runs the service to its end
 * and captures the operator lines, and Stored reads back the pre-user of the address. The failure
 * tests bring on the fault with a replaced utils::PreUserData, a gone peer, a bad password or an
 * oversized record, and then check that the collection holds what it held before.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lib/http/answer.hpp"
#include "lib/http/peer.hpp"
#include "lib/password/bcrypt.hpp"
#include "models/records.hpp"
#include "rest-api/services/register.hpp"
#include "tests/support/await.hpp"
#include "tests/support/printed.hpp"
#include "tests/support/service_stores.hpp"
#include "utils/mongodb.hpp"

namespace {

using services::PreuserWriteFailure;
using test::Await;
using test::PrintedBy;

// Both Registration and NewAddress draw on it, so numbers are skipped between addresses but none
// is used twice.
int next_address = 0;

models::PreusersMongo Registration(const std::string& email, const std::string& password) {
  models::PreusersMongo record;
  record.Username = "user" + std::to_string(++next_address);
  // The last digit alone varies, which keeps the text at 36 characters; UUIDs therefore repeat
  // after ten numbers, as 3 and 13 both end in 3.
  record.UUID = "6ba7b810-9dad-11d1-80b4-00c04fd430c" + std::to_string(next_address % 10);
  record.Email = email;
  // The plain password goes in here; the service puts the bcrypt hash in its place before storing.
  record.HashPassword = password;
  record.PhoneNumber = "01234" + std::to_string(next_address);
  record.UpdateDate = std::chrono::system_clock::now();
  record.VerifySentCount = 1;
  return record;
}

std::string NewAddress() { return "write" + std::to_string(++next_address) + "@service.test"; }

lib::mongo::Outcome<models::PreusersMongo> Stored(const std::string& email) {
  return Await(utils::FindPreuserByEmail(email));
}

// The address's pre-user after a write that stored nothing is as it was before: none for a new
// address, the first registration for a pending one.
void ExpectUnchanged(const std::string& email, bool pending,
                     const lib::mongo::Outcome<models::PreusersMongo>& before) {
  const auto after = Stored(email);
  // before is read for a pending address alone, as for a new one it holds an error and no record.
  if (!pending) {
    EXPECT_TRUE(after.error().not_found());
    return;
  }
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->HashPassword, before->HashPassword);
  EXPECT_EQ(after->Username, before->Username);
  EXPECT_EQ(after->VerifySentCount, 1);
}

// The connection of a client that has already closed it.
class GonePeer : public lib::http::Peer {
 public:
  GonePeer() { set_gone(); }
};

// The default peer comes from a temporary Answer that lives until the full expression calling
// Write ends, which is after the service was awaited. printed is overwritten on each call, not
// added to.
services::PreuserWrite Write(const models::PreusersMongo& record, std::string* printed,
                             const lib::http::Peer& peer = lib::http::Answer().peer()) {
  services::PreuserWrite written;
  *printed = PrintedBy([&] { written = Await(services::CheckAndWritePreuser(record, peer)); });
  return written;
}

class PreuserWriteTest : public test::ServiceStores {};

TEST_F(PreuserWriteTest, AFirstRegistrationInsertsAndARepeatStoresItsOwnCredentials) {
  const std::string email = NewAddress();
  const models::PreusersMongo first = Registration(email, "Passw0rd!");
  std::string printed;
  const services::PreuserWrite inserted = Write(first, &printed);
  EXPECT_EQ(inserted.failure, PreuserWriteFailure::kNone);
  EXPECT_EQ(inserted.count, 1u);
  EXPECT_EQ(printed, "");
  const auto stored = Stored(email);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_TRUE(lib::password::verify("Passw0rd!", stored->HashPassword));
  // MongoDB dates hold milliseconds, so the finer clock reading is cut down before the comparison.
  EXPECT_EQ(stored->CreatedDate,
            std::chrono::time_point_cast<std::chrono::milliseconds>(inserted.time.wall));

  // Registration gives the repeat a new name, UUID and phone number, so the equalities with repeat
  // show fields that were replaced, while ID and CreatedDate must stay those of the first insert.
  const models::PreusersMongo repeat = Registration(email, "0ther!pass");
  const services::PreuserWrite updated = Write(repeat, &printed);
  EXPECT_EQ(updated.failure, PreuserWriteFailure::kNone);
  EXPECT_EQ(updated.count, 2u);
  EXPECT_EQ(printed, "");
  const auto after = Stored(email);
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_EQ(after->ID, stored->ID);
  EXPECT_EQ(after->CreatedDate, stored->CreatedDate);
  EXPECT_EQ(after->Username, repeat.Username);
  EXPECT_EQ(after->UUID, repeat.UUID);
  EXPECT_EQ(after->PhoneNumber, repeat.PhoneNumber);
  EXPECT_TRUE(lib::password::verify("0ther!pass", after->HashPassword));
  EXPECT_FALSE(lib::password::verify("Passw0rd!", after->HashPassword));
  EXPECT_EQ(after->UpdateDate,
            std::chrono::time_point_cast<std::chrono::milliseconds>(updated.time.wall));
  EXPECT_EQ(after->VerifySentCount, 2);
}

TEST_F(PreuserWriteTest, AFailedLookupEndsBeforeTheHash) {
  const std::string email = NewAddress();
  utils::PreUserData = ClosedCollection();
  std::string printed;
  const services::PreuserWrite written = Write(Registration(email, "Passw0rd!"), &printed);
  EXPECT_EQ(written.failure, PreuserWriteFailure::kLookup);
  EXPECT_EQ(printed, "Internal Log: Can't connect to mongodb\n");
  // Puts a working collection back in place of the closed one; the read below would otherwise fail
  // instead of finding nothing.
  SetUp();
  EXPECT_TRUE(Stored(email).error().not_found());
}

TEST_F(PreuserWriteTest, AClientThatHasGoneIsNeitherHashedNorWritten) {
  const GonePeer gone;
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "pending" : "new");
    const std::string email = NewAddress();
    std::string printed;
    if (pending) {
      ASSERT_EQ(Write(Registration(email, "Passw0rd!"), &printed).count, 1u);
    }
    const auto before = Stored(email);
    const services::PreuserWrite written = Write(Registration(email, "0ther!pass"), &printed, gone);
    EXPECT_EQ(written.failure, PreuserWriteFailure::kAbandoned);
    EXPECT_EQ(printed, "Internal log: Registration abandoned, the client closed the connection\n");
    ExpectUnchanged(email, pending, before);
  }
}

TEST_F(PreuserWriteTest, APasswordTheHasherRefusesWritesNothingForANewOrAPendingAddress) {
  const std::string four_byte = "\xF0\x9F\x98\x80";
  std::string over_72;
  // 18 characters of 4 bytes make 72 bytes, bcrypt's limit, and the two added next bring it to 74
  // bytes in 20 characters.
  for (int i = 0; i < 18; ++i) over_72 += four_byte;
  over_72 += "!1";
  // The length is given because a plain literal would end at the zero byte: 9 characters, the zero
  // and x make 11.
  const std::string zero_byte("Passw0rd!\0x", 11);
  for (const std::string& password : {over_72, zero_byte}) {
    for (const bool pending : {false, true}) {
      SCOPED_TRACE(std::to_string(password.size()) + (pending ? " pending" : " new"));
      const std::string email = NewAddress();
      std::string printed;
      if (pending) {
        ASSERT_EQ(Write(Registration(email, "Passw0rd!"), &printed).count, 1u);
      }
      const auto before = Stored(email);
      const services::PreuserWrite written = Write(Registration(email, password), &printed);
      EXPECT_EQ(written.failure, PreuserWriteFailure::kPasswordRefused);
      EXPECT_EQ(printed, "Internal Log :Fail to hash password\n");
      ExpectUnchanged(email, pending, before);
    }
  }
}

TEST_F(PreuserWriteTest, AnInsertTheStoreRefusesIsAStoreFailure) {
  // Larger than the largest document the server takes.
  const std::string email = NewAddress();
  models::PreusersMongo record = Registration(email, "Passw0rd!");
  // 17 MiB is 17,825,792 bytes, above MongoDB's document limit of 16 MiB, or 16,777,216 bytes.
  // This error is no duplicate key, so it does not go on as a repeat and prints its own line.
  record.Username = std::string(17 * 1024 * 1024, 'a');
  std::string printed;
  const services::PreuserWrite written = Write(record, &printed);
  EXPECT_EQ(written.failure, PreuserWriteFailure::kStore);
  EXPECT_EQ(printed, "Internal Log: Can't Insert Data To PreUser\n");
  const auto stored = Stored(email);
  ASSERT_FALSE(stored.ok());
  EXPECT_TRUE(stored.error().not_found());
}

TEST_F(PreuserWriteTest, ADuplicateKeyWithNoPreuserOfTheAddressToUpdateIsAStoreFailure) {
  // A unique index on "uuid" stands for one that another address's pre-user already holds:
  // the insert is refused as a duplicate, goes on as a repeat, and the update finds nothing.
  utils::PreUserData = UniqueIndexed("preusers_by_uuid", "uuid");
  models::PreusersMongo holder = Registration(NewAddress(), "Passw0rd!");
  std::string printed;
  ASSERT_EQ(Write(holder, &printed).count, 1u);

  models::PreusersMongo clash = Registration(NewAddress(), "Passw0rd!");
  clash.UUID = holder.UUID;
  const services::PreuserWrite written = Write(clash, &printed);
  EXPECT_EQ(written.failure, PreuserWriteFailure::kStore);
  EXPECT_EQ(written.count, 0u);
  // No insert line is printed, unlike for an oversized record, because a duplicate key is first
  // taken as a repeat.
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(Stored(clash.Email).error().not_found());
  // The holder keeps its count of 1: the update looks for the address and not for the clashing
  // UUID.
  EXPECT_EQ(Stored(holder.Email)->VerifySentCount, 1);
}

}  // namespace
