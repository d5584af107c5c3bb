// The stored records that tests start from: a pre-user and a user with every field set, and the
// times of records written as Unix milliseconds.
#pragma once

#include <chrono>
#include <cstdint>

#include "models/records.hpp"

namespace test {

// The instant the Unix milliseconds name.
inline models::Time At(std::int64_t unix_millis) {
  return models::Time(std::chrono::milliseconds(unix_millis));
}

// A pending account with every field set, no "_id" yet, a phone number left empty and its
// update a millisecond before its creation, as no registration writes it, so that a test sees
// which time went where.
inline models::PreusersMongo SamplePreuser() {
  models::PreusersMongo record;
  record.Username = "ann";
  record.UUID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  record.Email = "Ann@Example.test";
  record.HashPassword = "$2a$10$abcdefghijklmnopqrstuv";
  record.PhoneNumber = "";
  record.CreatedDate = At(1700000000123);
  record.UpdateDate = At(1700000000122);
  record.VerifySentCount = 1;
  return record;
}

// An activated account with every field set, no "_id" yet.
inline models::UsersMongo SampleUser() {
  models::UsersMongo user;
  user.Username = "ann";
  user.Email = "ann@x.test";
  user.HashPassword = "h";
  user.PhoneNumber = "+1";
  user.Active = true;
  user.CreatedDate = At(5);
  user.UpdateDate = At(6);
  user.VerifySentCount = 3;
  return user;
}

}  // namespace test
