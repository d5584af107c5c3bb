// The MongoDB connection of the service: the process-wide client and collection handles set
// at start-up, and the store operations that registration and verification perform on them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "lib/async/blocking.hpp"
#include "lib/mongo/client.hpp"
#include "lib/mongo/collection.hpp"
#include "lib/mongo/document.hpp"
#include "lib/mongo/error.hpp"
#include "models/records.hpp"

namespace utils {

// Written once by InitMongoDriver, only read afterwards.
extern lib::mongo::Client MongoDB;
extern lib::mongo::Collection PreUserData;  // "preusers" in "Pelmora-shop"
extern lib::mongo::Collection User;         // "users" in "Pelmora-shop"

// Connects with every setting taken from the connection string and pings the primary, both
// within 10 seconds; prints "MongoDB is ready" and binds the collections. Blocking: it runs
// before serving starts. Every failure ends the process by an abnormal stop, followed by a line
// naming the hosts, the variable and the driver's reason ("MongoDB at db1:27017 (MONGO_URI): ...").
// `loop_finds` is MONGO_LOOP_FINDS: off leaves every find to the driver.
lib::mongo::Client InitMongoDriver(std::string_view uri,
                                   lib::mongo::LoopFinds loop_finds = lib::mongo::LoopFinds::kOn);

// The connection and ping of InitMongoDriver without its stop and its line: the failure is the
// driver's reason.
lib::Result<lib::mongo::Client> ConnectMongo(std::string_view uri,
                                             lib::mongo::LoopFinds loop_finds);

// "MongoDB at <hosts> (MONGO_URI): <failure>", naming the hosts without the credentials.
std::string MongoFailureLine(std::string_view uri, std::string_view failure);

// The hosts of a connection string as written ("db1:27017,db2"), without its credentials,
// database and options.
std::string HostsOf(std::string_view uri);

using lib::async::Deadline;
using lib::mongo::Outcome;

// Whether the primary answers a ping before the deadline. Runs on the blocking pool, never
// longer than the deadline.
boost::asio::awaitable<bool> PingMongo(Deadline deadline);

// The pre-user whose "email" equals the address, read into its record; the not-found failure
// "mongo: no documents in result" when there is none, and a failure of kind other when the
// stored document cannot be read into the record.
boost::asio::awaitable<Outcome<models::PreusersMongo>> FindPreuserByEmail(
    std::string email, std::optional<Deadline> deadline = {});

// The user whose "email" equals the address, read into its record.
boost::asio::awaitable<Outcome<models::UsersMongo>> FindUserByEmail(
    std::string email, std::optional<Deadline> deadline = {});

// The pre-user whose "email" equals the address as the stored document.
boost::asio::awaitable<Outcome<lib::mongo::Document>> FindPreuserRawByEmail(
    std::string email, std::optional<Deadline> deadline = {});

// Whether a user has the user name or the address; a failure when the query cannot be run.
boost::asio::awaitable<Outcome<bool>> ExistsUserByNameOrEmail(
    std::string username, std::string email, std::optional<Deadline> deadline = {});

// Insert the record without "_id"; the store gives the document a new one. Where the operator
// keeps a unique index on "email", a second document for an address gives the duplicate-key
// failure.
boost::asio::awaitable<Outcome<void>> InsertPreuser(models::PreusersMongo record,
                                                    std::optional<Deadline> deadline = {});
boost::asio::awaitable<Outcome<void>> InsertUser(models::UsersMongo record,
                                                 std::optional<Deadline> deadline = {});

// A repeat registration on the first pre-user whose "email" equals the record's: the count
// "verify_sent_count" up by the 32-bit integer 1, and this registration's "username", "uuid",
// "hash_password", "phone_number" and "update_date" set; "_id" and "created_date" stay.
// Matching nothing is no failure.
boost::asio::awaitable<Outcome<lib::mongo::UpdateCounts>> UpdatePreuserRegistration(
    models::PreusersMongo record, std::optional<Deadline> deadline = {});

}  // namespace utils
