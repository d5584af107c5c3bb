/*
 * Runs CheckAndValidRegisterFiled on changed copies of one valid request and compares its verdict,
 * its refusal and what it prints on standard output. The suite first creates the validator, which
 * the checks rely on. A table case captures the output, makes one call, flushes and then reads the
 * capture, so the lines belong to that call. The last test runs two threads at once to show that
 * neither refusals nor lines mix.
 */
#include "rest-api/services/register_validation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/process/streams.hpp"
#include "models/validator.hpp"

namespace {

using models::CreateUser;

// The text is compared byte for byte, and the lines come in the order declared here: user, email,
// password, confirmation, phone.
constexpr std::string_view kUserLine = "Internal Log: User không hợp lệ";
constexpr std::string_view kEmailLine = "Internal Log: Email không hợp lệ";
constexpr std::string_view kPasswordLine = "Internal Log: Password không hợp lệ";
constexpr std::string_view kConfirmLine = "Internal Log: Nhập lại mật khẩu sai";
constexpr std::string_view kPhoneLine = "Internal Log: SĐT không hợp lệ";

// The cases depend on this request passing each rule, so that the labels they expect come from
// their own change.
CreateUser valid_user() {
  return CreateUser{
      .Username = "customer1",
      .UUID = "123e4567-e89b-12d3-a456-426614174000",
      .Email = "customer@example.com",
      .Password = "passw0rd!",
      .ConfirmPassword = "passw0rd!",
      .PhoneNumber = "0912345678",
  };
}

// Copies first and moves second; the other order would leave Password with a moved-from string.
// Setting both fields keeps the confirmation rule out of the password cases.
void set_password(CreateUser& u, std::string password) {
  u.Password = password;
  u.ConfirmPassword = std::move(password);
}

std::string lines(std::initializer_list<std::string_view> each) {
  std::string out;
  for (const std::string_view line : each) (out += line) += '\n';
  return out;
}

class RegisterValidation : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const lib::Status created = models::InitValidator();
    ASSERT_TRUE(created.ok()) << created.error().message;
  }
};

TEST_F(RegisterValidation, RefusalCarriesLabelsAndLinesInFieldOrder) {
  struct Case {
    std::string name;
    std::function<void(CreateUser&)> change;
    // A bad UUID refuses the request without a label or a line, so the list is empty for the
    // upper-case and the unhyphenated UUID.
    std::vector<std::string> labels;
    std::string output;
  };
  const std::string all_five =
      lines({kUserLine, kEmailLine, kPasswordLine, kConfirmLine, kPhoneLine});
  const std::vector<std::string> five_labels = {"User", "Email", "Password", "ConfirmPassword",
                                                "PhoneNumber"};
  // Lengths count characters, not bytes: nguyễnv has 7 characters in 9 bytes and is still too
  // short for the minimum of 8. The password of 21 characters, 18 letters plus 1!x, has its number
  // and symbol, which leaves the length as its sole fault.
  const Case cases[] = {
      {"only a valid UUID",
       [](CreateUser& u) { u = CreateUser{.UUID = "123e4567-e89b-12d3-a456-426614174000"}; },
       five_labels, all_five},
      {"every field empty", [](CreateUser& u) { u = CreateUser{}; }, five_labels, all_five},
      {"upper-case UUID",
       [](CreateUser& u) { u.UUID = "123E4567-E89B-12D3-A456-426614174000"; },
       {},
       ""},
      {"UUID without hyphens",
       [](CreateUser& u) { u.UUID = "123e4567e89b12d3a456426614174000"; },
       {},
       ""},
      {"user name of 7 characters",
       [](CreateUser& u) { u.Username = "nguyễnv"; },
       {"User"},
       lines({kUserLine})},
      {"user name of 21 characters",
       [](CreateUser& u) { u.Username = std::string(21, 'u'); },
       {"User"},
       lines({kUserLine})},
      {"address without a dot in the domain",
       [](CreateUser& u) { u.Email = "customer@shop"; },
       {"Email"},
       lines({kEmailLine})},
      {"address with a trailing line feed",
       [](CreateUser& u) { u.Email = "customer@example.com\n"; },
       {"Email"},
       lines({kEmailLine})},
      {"password without a symbol",
       [](CreateUser& u) { set_password(u, "password1"); },
       {"Password"},
       lines({kPasswordLine})},
      {"password without a number",
       [](CreateUser& u) { set_password(u, "password!"); },
       {"Password"},
       lines({kPasswordLine})},
      {"password whose only symbol is a space",
       [](CreateUser& u) { set_password(u, "pass word1"); },
       {"Password"},
       lines({kPasswordLine})},
      {"password whose only symbol is a backslash",
       [](CreateUser& u) { set_password(u, "pass\\word1"); },
       {"Password"},
       lines({kPasswordLine})},
      {"password of 21 characters",
       [](CreateUser& u) { set_password(u, "abcdefghijklmnopqr1!x"); },
       {"Password"},
       lines({kPasswordLine})},
      {"password of 5 characters, confirmed",
       [](CreateUser& u) { set_password(u, "ab1!c"); },
       {"Password"},
       lines({kPasswordLine})},
      {"password of 5 characters, confirmation differs",
       [](CreateUser& u) {
         // Set apart rather than by set_password, so that the password is too short and the
         // confirmation differs as well, and both labels must come.
         u.Password = "ab1!c";
         u.ConfirmPassword = "ab1!d";
       },
       {"Password", "ConfirmPassword"},
       lines({kPasswordLine, kConfirmLine})},
      {"confirmation differs in case",
       [](CreateUser& u) { u.ConfirmPassword = "PASSW0RD!"; },
       {"ConfirmPassword"},
       lines({kConfirmLine})},
      {"confirmation empty",
       [](CreateUser& u) { u.ConfirmPassword.clear(); },
       {"ConfirmPassword"},
       lines({kConfirmLine})},
      {"phone number of 9 characters",
       [](CreateUser& u) { u.PhoneNumber = "091234567"; },
       {"PhoneNumber"},
       lines({kPhoneLine})},
      {"phone number of 11 characters",
       [](CreateUser& u) { u.PhoneNumber = "09123456789"; },
       {"PhoneNumber"},
       lines({kPhoneLine})},
      {"bad UUID among other failures",
       [](CreateUser& u) {
         // Three rules fail here but two are named, since the UUID's failure stays silent beside
         // others too.
         u.Username = "short";
         u.UUID = "not-a-uuid";
         u.PhoneNumber.clear();
       },
       {"User", "PhoneNumber"},
       lines({kUserLine, kPhoneLine})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateUser user = valid_user();
    c.change(user);
    testing::internal::CaptureStdout();
    const auto [ok, refusal] = services::CheckAndValidRegisterFiled(user);
    // Lines may still wait in the process's own output when the check returns; without the flush
    // the capture could miss them.
    lib::process::flush_output(std::chrono::seconds(5));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
    EXPECT_FALSE(ok);
    // Ends the test when there is no refusal, as reading through an empty optional is undefined.
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->Code, 400);
    EXPECT_EQ(refusal->Err.Errors, c.labels);
    EXPECT_EQ(refusal->Err.Message, "Error in input data please check again");
    EXPECT_EQ(refusal->Err.Type, "InvalidInput");
  }
}

TEST_F(RegisterValidation, AcceptsValidRequestsSilently) {
  struct Case {
    std::string name;
    std::function<void(CreateUser&)> change;
  };
  // The superscript, the Roman numeral and the Arabic-Indic digit are each their password's sole
  // number, so a number is meant in the Unicode sense. The phone number rule counts ten characters
  // and lets letters through.
  const Case cases[] = {
      {"the base request", [](CreateUser&) {}},
      {"user name of 8 characters, more bytes", [](CreateUser& u) { u.Username = "nguyễnvă"; }},
      {"user name of 8 spaces", [](CreateUser& u) { u.Username = std::string(8, ' '); }},
      {"user name of 20 characters", [](CreateUser& u) { u.Username = std::string(20, 'u'); }},
      {"password with a superscript two",
       [](CreateUser& u) { set_password(u, "password\u00b2!"); }},
      {"password with a Roman numeral", [](CreateUser& u) { set_password(u, "password\u216b!"); }},
      {"password with an Arabic-Indic digit",
       [](CreateUser& u) { set_password(u, "password\u0663!"); }},
      {"password of 20 characters, most of four bytes",
       [](CreateUser& u) {
         std::string password;
         // 18 characters of 4 bytes plus 1! are 20 characters in 74 bytes. That passes here, where
         // characters are counted, although the registration write refuses a password over
         // bcrypt's 72 bytes.
         for (int i = 0; i < 18; ++i) password += "\U0001F600";
         set_password(u, password + "1!");
       }},
      {"phone number of ten letters", [](CreateUser& u) { u.PhoneNumber = "abcdefghij"; }},
      {"dotted address with three labels and a final dot",
       [](CreateUser& u) { u.Email = "first.last@mail.example.com."; }},
      {"quoted local part with a space",
       [](CreateUser& u) { u.Email = "\"first last\"@example.com"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateUser user = valid_user();
    c.change(user);
    testing::internal::CaptureStdout();
    const auto [ok, refusal] = services::CheckAndValidRegisterFiled(user);
    lib::process::flush_output(std::chrono::seconds(5));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(ok);
    EXPECT_FALSE(refusal.has_value());
  }
}

TEST_F(RegisterValidation, ConcurrentValidationsBuildTheirOwnRefusals) {
  CreateUser bad_user = valid_user();
  bad_user.Username = "short";
  bad_user.Email = "customer@shop";
  CreateUser bad_phone = valid_user();
  bad_phone.ConfirmPassword = "other";
  bad_phone.PhoneNumber = "123";
  constexpr int kRounds = 200;

  // One capture spans both threads, because it takes the standard output of the whole process.
  testing::internal::CaptureStdout();
  // Counts wrong results instead of asserting in the thread. Each thread has its own counter, read
  // after the join, so the counters need no lock.
  const auto run = [&](const CreateUser& user, std::vector<std::string> expected, int& wrong) {
    for (int i = 0; i < kRounds; ++i) {
      const auto [ok, refusal] = services::CheckAndValidRegisterFiled(user);
      if (ok || !refusal || refusal->Code != 400 || refusal->Err.Errors != expected ||
          refusal->Err.Type != "InvalidInput") {
        ++wrong;
      }
    }
  };
  int wrong_first = 0;
  int wrong_second = 0;
  // std::thread copies its arguments; ref and cref make it work on the caller's objects, which
  // outlive the thread because of the joins below.
  std::thread first(run, std::cref(bad_user), std::vector<std::string>{"User", "Email"},
                    std::ref(wrong_first));
  std::thread second(run, std::cref(bad_phone),
                     std::vector<std::string>{"ConfirmPassword", "PhoneNumber"},
                     std::ref(wrong_second));
  first.join();
  second.join();
  lib::process::flush_output(std::chrono::seconds(5));
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(wrong_first, 0);
  EXPECT_EQ(wrong_second, 0);

  // Each line arrives whole: every captured line is one of the four expected, each kRounds times.
  std::multiset<std::string> seen;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) seen.insert(line);
  for (const std::string_view line : {kUserLine, kEmailLine, kConfirmLine, kPhoneLine}) {
    EXPECT_EQ(seen.count(std::string(line)), static_cast<std::size_t>(kRounds)) << line;
  }
  // Two threads of 200 checks with two lines each give 800. The total rules out an extra or broken
  // line beside the counted ones.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(4 * kRounds));
}

}  // namespace
