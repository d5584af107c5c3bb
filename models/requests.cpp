#include "models/requests.hpp"

#include <array>

#include "lib/json/json.hpp"

namespace models {

namespace {

constexpr std::array<std::string_view, 6> kCreateUserKeys{
    "username", "uuid", "email", "password", "confirm_password", "phone_number"};
constexpr std::array<std::string_view, 2> kLinkVerifyKeys{"jwt", "uuid"};
constexpr std::array<std::string_view, 3> kOTPVerifyKeys{"otp", "email", "uuid"};

}  // namespace

CreateUser DecodeCreateUser(std::string_view body) {
  CreateUser record;
  const std::array<std::string*, kCreateUserKeys.size()> fields{
      &record.Username,        &record.UUID,       &record.Email, &record.Password,
      &record.ConfirmPassword, &record.PhoneNumber};
  lib::json::decode_strings(body, kCreateUserKeys, fields);
  return record;
}

LinkVerify DecodeLinkVerify(std::string_view body) {
  LinkVerify record;
  const std::array<std::string*, kLinkVerifyKeys.size()> fields{&record.JWT, &record.UUID};
  lib::json::decode_strings(body, kLinkVerifyKeys, fields);
  return record;
}

OTPVerify DecodeOTPVerify(std::string_view body) {
  OTPVerify record;
  const std::array<std::string*, kOTPVerifyKeys.size()> fields{&record.OTP, &record.Email,
                                                               &record.UUID};
  lib::json::decode_strings(body, kOTPVerifyKeys, fields);
  return record;
}

}  // namespace models
