#include "lib/crypto/token_claims.hpp"

#include <array>

#include "lib/crypto/numeric_date.hpp"

namespace lib::crypto {

namespace {

enum Field : std::size_t { kEmail, kIss, kSub, kAud, kExp, kNbf, kIat, kJti };

constexpr std::array<std::string_view, 8> kFieldKeys = {"email", "iss", "sub", "aud",
                                                        "exp",   "nbf", "iat", "jti"};

Status WrongType(std::string_view name, std::string_view expected) {
  return Error{"claim \"" + std::string(name) + "\" is not " + std::string(expected)};
}

Status ReadString(const json::Value& value, std::string_view name, std::string& out) {
  if (value.kind != json::Value::Kind::string) return WrongType(name, "a string");
  out = value.text;
  return {};
}

Status ReadAudience(const json::Value& value, std::vector<std::string>& out) {
  if (value.kind == json::Value::Kind::string) {
    out.assign(1, value.text);
    return {};
  }
  if (value.kind != json::Value::Kind::array) return WrongType("aud", "a string or an array");
  std::vector<std::string> items;
  for (const json::Value& item : value.items) {
    if (item.kind != json::Value::Kind::string) return WrongType("aud", "an array of strings");
    items.push_back(item.text);
  }
  out = std::move(items);
  return {};
}

Status ReadNumericDate(const json::Value& value, std::string_view name,
                       std::optional<std::int64_t>& out) {
  if (value.kind != json::Value::Kind::number && value.kind != json::Value::Kind::string) {
    return WrongType(name, "a numeric date");
  }
  const std::optional<std::int64_t> seconds = floor_number_literal(value.text);
  if (!seconds) return WrongType(name, "a numeric date");
  out = seconds;
  return {};
}

}  // namespace

Status read_claims(const json::Value& object, TokenClaims& claims) {
  if (object.kind == json::Value::Kind::null) return {};
  if (object.kind != json::Value::Kind::object) return Error{"claims are not a JSON object"};
  for (const json::Member& member : object.members) {
    const std::size_t field = json::select_field(member.key, kFieldKeys);
    if (field == json::npos || member.value.kind == json::Value::Kind::null) continue;
    const std::string_view name = kFieldKeys[field];
    Status status;
    switch (field) {
      case kEmail:
        status = ReadString(member.value, name, claims.email);
        break;
      case kIss:
        status = ReadString(member.value, name, claims.iss);
        break;
      case kSub:
        status = ReadString(member.value, name, claims.sub);
        break;
      case kAud:
        status = ReadAudience(member.value, claims.aud);
        break;
      case kExp:
        status = ReadNumericDate(member.value, name, claims.exp);
        break;
      case kNbf:
        status = ReadNumericDate(member.value, name, claims.nbf);
        break;
      case kIat:
        status = ReadNumericDate(member.value, name, claims.iat);
        break;
      default:
        status = ReadString(member.value, name, claims.jti);
        break;
    }
    if (!status.ok()) return status;
  }
  return {};
}

}  // namespace lib::crypto
