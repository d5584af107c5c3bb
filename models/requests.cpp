/*
 * Turns a request body into a record of strings by walking that record's field table, so one
 * template serves all three request types.
 */
#include "models/requests.hpp"

#include <cstddef>

#include "lib/json/json.hpp"

namespace models {

namespace {

template <class Record, std::size_t N>
Record Decode(std::string_view body, const std::array<RequestField<Record>, N>& table) {
  Record record;
  std::array<std::string*, N> members;
  // Key i and members[i] come from the same table row, which keeps each JSON key tied to its own
  // string.
  for (std::size_t i = 0; i < N; ++i) members[i] = &(record.*table[i].member);
  lib::json::decode_strings(body, lib::json::keys_of(table), members);
  return record;
}

}  // namespace

CreateUser DecodeCreateUser(std::string_view body) { return Decode(body, kCreateUserFields); }

LinkVerify DecodeLinkVerify(std::string_view body) { return Decode(body, kLinkVerifyFields); }

OTPVerify DecodeOTPVerify(std::string_view body) { return Decode(body, kOTPVerifyFields); }

}  // namespace models
