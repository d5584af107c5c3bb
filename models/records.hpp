// The pre-user and user documents that the service keeps in MongoDB: their records, their
// exact BSON encoding and the rules by which stored documents are read back.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "lib/core/result.hpp"
#include "lib/mongo/document.hpp"

namespace models {

// Stored to millisecond precision; the zero value is the Unix epoch.
using Time = std::chrono::system_clock::time_point;
// An ObjectId; all zero bytes means "not assigned yet".
using ObjectID = std::array<std::uint8_t, 12>;

// Collection "preusers": one pending account.
struct PreusersMongo {
  ObjectID ID{};                     // "_id"
  std::string Username;              // "username"
  std::string UUID;                  // "uuid"
  std::string Email;                 // "email"
  std::string HashPassword;          // "hash_password"
  std::string PhoneNumber;           // "phone_number"
  Time CreatedDate{};                // "created_date"
  Time UpdateDate{};                 // "update_date"
  std::int64_t VerifySentCount = 0;  // "verify_sent_count"
};

// Collection "users": one activated account.
struct UsersMongo {
  ObjectID ID{};                     // "_id"
  std::string Username;              // "username"
  std::string Email;                 // "email"
  std::string HashPassword;          // "hash_password"
  std::string PhoneNumber;           // "phone_number"
  bool Active = false;               // "active"
  Time CreatedDate{};                // "created_date"
  Time UpdateDate{};                 // "update_date"
  std::int64_t VerifySentCount = 0;  // "verify_sent_count"
};

// A time as stored: whole milliseconds since the Unix epoch, rounded towards negative
// infinity so that instants before the epoch drop their sub-millisecond part alike.
std::int64_t DateTimeMillis(Time time);

// The documents in stored key order. "_id" is written only when ID is not all zero; times are
// whole UTC milliseconds rounded down; the count is a 32-bit integer whenever it fits.
lib::mongo::Document EncodePreusersMongo(const PreusersMongo& record);
lib::mongo::Document EncodeUsersMongo(const UsersMongo& record);

// Reads a stored document: a key fills the field with that key, else the field with the key
// in lower case; other keys are skipped and absent ones leave zero. A value of a type the
// field cannot hold fails the read. Null reads as zero; the count takes 32- and 64-bit
// integers.
lib::Result<PreusersMongo> ReadPreusersMongo(const lib::mongo::Document& stored);
lib::Result<UsersMongo> ReadUsersMongo(const lib::mongo::Document& stored);

// "verify_sent_count" of a raw pre-user document, looked up by its exact key. The service
// always writes a 32-bit integer there; a missing field or one of any other type gives 0.
std::int32_t ReadVerifySentCount(const lib::mongo::Document& stored);

}  // namespace models
