#include "rest-api/services/register_validation.hpp"

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "lib/process/output.hpp"
#include "models/validator.hpp"
#include "rest-api/services/answers.hpp"

namespace services {

namespace {

// What the operator and the client learn of each failing field, in the order of
// models::kCreateUserFields.
struct FieldReport {
  std::string_view field;
  std::string_view label;  // empty: the failure is neither labelled nor logged
  std::string_view line;
};

constexpr std::array<FieldReport, 6> kReports{{
    {"Username", "User", "Internal Log: User không hợp lệ"},
    {"UUID", "", ""},
    {"Email", "Email", "Internal Log: Email không hợp lệ"},
    {"Password", "Password", "Internal Log: Password không hợp lệ"},
    {"ConfirmPassword", "ConfirmPassword", "Internal Log: Nhập lại mật khẩu sai"},
    {"PhoneNumber", "PhoneNumber", "Internal Log: SĐT không hợp lệ"},
}};

constexpr bool reports_follow_fields() {
  if (kReports.size() != models::kCreateUserFields.size()) return false;
  for (std::size_t i = 0; i < kReports.size(); ++i) {
    if (kReports[i].field != models::kCreateUserFields[i].name) return false;
  }
  return true;
}
static_assert(reports_follow_fields());

}  // namespace

std::pair<bool, std::optional<utils::ResponseError>> CheckAndValidRegisterFiled(
    const models::CreateUser& user) {
  const std::vector<lib::validate::FieldError> failures = models::ValidateCreateUser(user);
  if (failures.empty()) return {true, std::nullopt};
  utils::ResponseError refusal = InvalidInput({});
  for (const lib::validate::FieldError& failure : failures) {
    const FieldReport& report = kReports[failure.field];
    if (report.label.empty()) continue;
    lib::process::print_line(report.line);
    refusal.Err.Errors.emplace_back(report.label);
  }
  return {false, std::move(refusal)};
}

}  // namespace services
