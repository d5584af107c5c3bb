// The MongoDB connection of the service: the process-wide client and collection handles set
// at start-up, and the store operations that registration and verification perform on them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "lib/async/blocking.hpp"
#include "lib/core/result.hpp"
#include "lib/mongo/client.hpp"
#include "lib/mongo/collection.hpp"
#include "lib/mongo/document.hpp"
#include "models/records.hpp"

namespace utils {

// Written once by InitMongoDriver, only read afterwards.
extern lib::mongo::Client MongoDB;
extern lib::mongo::Collection PreUserData;  // "preusers" in "Pelmora-shop"
extern lib::mongo::Collection User;         // "users" in "Pelmora-shop"

// Connects with every setting taken from the connection string and pings the primary, both
// within 10 seconds; prints "MongoDB is ready" and binds the collections. Blocking: it runs
// before serving starts. Every failure ends the process by an abnormal stop.
lib::mongo::Client InitMongoDriver(std::string_view uri);

using lib::async::Deadline;

// Whether the primary answers a ping before the deadline. Runs on the blocking pool, never
// longer than the deadline.
boost::asio::awaitable<bool> PingMongo(Deadline deadline);

// The pre-user whose "email" equals the address, read into its record; "mongo: no documents
// in result" when there is none.
boost::asio::awaitable<lib::Result<models::PreusersMongo>> FindPreuserByEmail(
    std::string email, std::optional<Deadline> deadline = {});

// The user whose "email" equals the address, read into its record.
boost::asio::awaitable<lib::Result<models::UsersMongo>> FindUserByEmail(
    std::string email, std::optional<Deadline> deadline = {});

// The pre-user whose "email" equals the address as the stored document; the failures
// "mongo: no documents in result" and "client is disconnected" can be told apart from others.
boost::asio::awaitable<lib::Result<lib::mongo::Document>> FindPreuserRawByEmail(
    std::string email, std::optional<Deadline> deadline = {});

// Whether a user has the user name or the address; a failure when the query cannot be run.
boost::asio::awaitable<lib::Result<bool>> ExistsUserByNameOrEmail(
    std::string username, std::string email, std::optional<Deadline> deadline = {});

// Insert the record without "_id"; the store gives the document a new one.
boost::asio::awaitable<lib::Status> InsertPreuser(models::PreusersMongo record,
                                                  std::optional<Deadline> deadline = {});
boost::asio::awaitable<lib::Status> InsertUser(models::UsersMongo record,
                                               std::optional<Deadline> deadline = {});

// On the first pre-user whose "email" equals the address: "verify_sent_count" up by the
// 32-bit integer 1 and "update_date" set to the time. Matching nothing is no failure.
boost::asio::awaitable<lib::Result<lib::mongo::UpdateCounts>> UpdatePreuserSentCount(
    std::string email, models::Time update_date, std::optional<Deadline> deadline = {});

}  // namespace utils
