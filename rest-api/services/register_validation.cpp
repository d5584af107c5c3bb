#include "rest-api/services/register_validation.hpp"

#include <string_view>

#include "lib/process/output.hpp"
#include "models/validator.hpp"

namespace services {

namespace {

struct FieldReport {
  std::string_view field;
  std::string_view label;  // empty: the failure is neither labelled nor logged
  std::string_view line;
};

constexpr FieldReport kReports[] = {
    {"Username", "User", "Internal Log: User không hợp lệ"},
    {"UUID", "", ""},
    {"Email", "Email", "Internal Log: Email không hợp lệ"},
    {"Password", "Password", "Internal Log: Password không hợp lệ"},
    {"ConfirmPassword", "ConfirmPassword", "Internal Log: Nhập lại mật khẩu sai"},
    {"PhoneNumber", "PhoneNumber", "Internal Log: SĐT không hợp lệ"},
};

const FieldReport* report_for(std::string_view field) {
  for (const FieldReport& report : kReports) {
    if (report.field == field) return &report;
  }
  return nullptr;
}

}  // namespace

std::pair<bool, std::optional<utils::ResponseError>> CheckAndValidRegisterFiled(
    const models::CreateUser& user) {
  const std::vector<lib::validate::FieldError> failures = models::ValidateCreateUser(user);
  if (failures.empty()) return {true, std::nullopt};
  utils::ResponseError refusal;
  refusal.Code = 400;
  refusal.Err.Message = "Error in input data please check again";
  refusal.Err.Type = "InvalidInput";
  for (const lib::validate::FieldError& failure : failures) {
    const FieldReport* report = report_for(failure.name);
    if (report == nullptr || report->label.empty()) continue;
    lib::process::print_line(report->line);
    refusal.Err.Errors.emplace_back(report->label);
  }
  return {false, std::move(refusal)};
}

}  // namespace services
