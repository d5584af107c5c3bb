// The request records that endpoints decode from their bodies; every field is text.
#pragma once

#include <string>
#include <string_view>

namespace models {

// POST /account/register.
struct CreateUser {
  std::string Username;         // "username"
  std::string UUID;             // "uuid"
  std::string Email;            // "email"
  std::string Password;         // "password"
  std::string ConfirmPassword;  // "confirm_password"
  std::string PhoneNumber;      // "phone_number"
};

// POST /account/register/verifyAccountJWT and the test route.
struct LinkVerify {
  std::string JWT;   // "jwt"
  std::string UUID;  // "uuid"
};

// POST /account/register/verifyAccountOTP.
struct OTPVerify {
  std::string OTP;    // "otp"
  std::string Email;  // "email"
  std::string UUID;   // "uuid"
};

// Each fills a fresh record from a request body by the request decoding rules; the outcome of
// decoding is deliberately not reported.
CreateUser DecodeCreateUser(std::string_view body);
LinkVerify DecodeLinkVerify(std::string_view body);
OTPVerify DecodeOTPVerify(std::string_view body);

}  // namespace models
