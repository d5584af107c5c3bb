// The request records that endpoints decode from their bodies; every field is text. Each record
// declares its fields once, in a table from which decoding, validation and the reports of a
// failing field all follow.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace models {

// One field of a request record, in the order the record declares its fields.
template <class Record>
struct RequestField {
  std::string_view name;  // the member's name, as "eqfield=" refers to it
  std::string_view json_key;
  std::string Record::*member;
  std::string_view rules = {};  // the validator's rule list; empty: the field is not validated
  std::string_view label = {};  // appended to "errors" when the field fails; empty: none
  std::string_view line = {};   // printed for the operator when the field fails; empty: none
};

// POST /account/register.
struct CreateUser {
  std::string Username;
  std::string UUID;
  std::string Email;
  std::string Password;
  std::string ConfirmPassword;
  std::string PhoneNumber;
};

// Fields are examined in this order, each field's rules from left to right. A failing UUID is
// neither labelled nor logged.
inline constexpr std::array<RequestField<CreateUser>, 6> kCreateUserFields{{
    {"Username", "username", &CreateUser::Username, "required,min=8,max=20", "User",
     "Internal Log: User không hợp lệ"},
    {"UUID", "uuid", &CreateUser::UUID, "required,uuid"},
    {"Email", "email", &CreateUser::Email, "required,email", "Email",
     "Internal Log: Email không hợp lệ"},
    {"Password", "password", &CreateUser::Password, "required,min=8,max=20,customPassword",
     "Password", "Internal Log: Password không hợp lệ"},
    {"ConfirmPassword", "confirm_password", &CreateUser::ConfirmPassword,
     "required,eqfield=Password", "ConfirmPassword", "Internal Log: Nhập lại mật khẩu sai"},
    {"PhoneNumber", "phone_number", &CreateUser::PhoneNumber, "required,len=10", "PhoneNumber",
     "Internal Log: SĐT không hợp lệ"},
}};

// POST /account/register/verifyAccountJWT and the test route.
struct LinkVerify {
  std::string JWT;
  std::string UUID;
};

inline constexpr std::array<RequestField<LinkVerify>, 2> kLinkVerifyFields{{
    {"JWT", "jwt", &LinkVerify::JWT},
    {"UUID", "uuid", &LinkVerify::UUID},
}};

// POST /account/register/verifyAccountOTP.
struct OTPVerify {
  std::string OTP;
  std::string Email;
  std::string UUID;
};

inline constexpr std::array<RequestField<OTPVerify>, 3> kOTPVerifyFields{{
    {"OTP", "otp", &OTPVerify::OTP},
    {"Email", "email", &OTPVerify::Email},
    {"UUID", "uuid", &OTPVerify::UUID},
}};

// Each fills a fresh record from a request body by the request decoding rules, binding the
// members by the JSON keys of its table; the outcome of decoding is deliberately not reported.
CreateUser DecodeCreateUser(std::string_view body);
LinkVerify DecodeLinkVerify(std::string_view body);
OTPVerify DecodeOTPVerify(std::string_view body);

}  // namespace models
