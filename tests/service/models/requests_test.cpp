/*
 * Checks that the three request decoders turn a JSON body into a struct of texts. They report no
 * failure: a member that is missing or not a string leaves its field empty, and so does a body
 * that is not an object.
 */
#include "models/requests.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using models::CreateUser;
using models::LinkVerify;
using models::OTPVerify;

// Decoding ends at the closing brace of the first object, so text after it is ignored. Without
// that brace nothing is kept, not even members that were already complete. Case is ignored but
// underscores are not: "Password" fills its field, while "ConfirmPassword" matches none.
TEST(DecodeCreateUser, FillsFieldsByTheirJsonKeys) {
  const struct {
    std::string body;
    CreateUser want;
  } cases[] = {
      {R"({"username":"ann","uuid":"u-1","email":"a@x.io","password":"Pw1!","confirm_password":"Pw1!","phone_number":"0123"})",
       {"ann", "u-1", "a@x.io", "Pw1!", "Pw1!", "0123"}},
      {R"({"Username":"ann","EMAIL":"a@x.io","Confirm_Password":"p","PHONE_NUMBER":"1"})",
       {"ann", "", "a@x.io", "", "p", "1"}},
      {R"({"ConfirmPassword":"p","PhoneNumber":"1","Password":"q"})", {"", "", "", "q", "", ""}},
      {R"({"username":"a","username":"b","email":7})", {"b", "", "", "", "", ""}},
      {R"({"username":"ann","password":"p"} and then anything)", {"ann", "", "", "p", "", ""}},
      {R"({"username":"ann","password":"p")", {}},
      {R"([{"username":"ann"}])", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const CreateUser got = models::DecodeCreateUser(c.body);
    EXPECT_EQ(got.Username, c.want.Username);
    EXPECT_EQ(got.UUID, c.want.UUID);
    EXPECT_EQ(got.Email, c.want.Email);
    EXPECT_EQ(got.Password, c.want.Password);
    EXPECT_EQ(got.ConfirmPassword, c.want.ConfirmPassword);
    EXPECT_EQ(got.PhoneNumber, c.want.PhoneNumber);
  }
}

// The "jwt" inside "extra" comes later but does not replace the outer one, because only top-level
// members bind.
TEST(DecodeLinkVerify, FillsTokenAndUuid) {
  const struct {
    std::string body;
    LinkVerify want;
  } cases[] = {
      {R"({"jwt":"a.b.c","uuid":"u"})", {"a.b.c", "u"}},
      {R"({"JWT":"a.b.c","Uuid":"u","extra":{"jwt":"x"}})", {"a.b.c", "u"}},
      {R"({"jwt":null,"uuid":["u"]})", {"", ""}},
      {R"("a.b.c")", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const LinkVerify got = models::DecodeLinkVerify(c.body);
    EXPECT_EQ(got.JWT, c.want.JWT);
    EXPECT_EQ(got.UUID, c.want.UUID);
  }
}

// A passcode sent as the number 123456 is not turned into text; its field stays empty while the
// other two are filled. The comma before the closing brace makes the object invalid, so the "1"
// read before it is dropped as well.
TEST(DecodeOTPVerify, FillsPasscodeAddressAndUuid) {
  const struct {
    std::string body;
    OTPVerify want;
  } cases[] = {
      {R"({"otp":"123456","email":"a@x.io","uuid":"u"})", {"123456", "a@x.io", "u"}},
      {R"({"otp":123456,"email":"a@x.io","uuid":"u"})", {"", "a@x.io", "u"}},
      {R"({"Email":"a@x.io","UUID":"u","OTP":"1"})", {"1", "a@x.io", "u"}},
      {R"({"otp":"1","otp":"2"})", {"2", "", ""}},
      {R"({"otp":"1",})", {"", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const OTPVerify got = models::DecodeOTPVerify(c.body);
    EXPECT_EQ(got.OTP, c.want.OTP);
    EXPECT_EQ(got.Email, c.want.Email);
    EXPECT_EQ(got.UUID, c.want.UUID);
  }
}

}  // namespace
