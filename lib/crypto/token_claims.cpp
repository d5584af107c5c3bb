/*
 * Copies the known members of a claims object into TokenClaims, refusing values of the wrong type.
 * read_claims walks the members in document order, looks each key up in a table, and lets the type
 * of the table's member pointer choose the reader. Each reader writes its target only after the
 * value has passed, so a failure leaves that claim alone but keeps the ones read before. Claims
 * the object lacks are not reset, so callers should pass a fresh TokenClaims.
 */
#include "lib/crypto/token_claims.hpp"

#include <array>
#include <variant>

#include "lib/core/overloaded.hpp"
#include "lib/crypto/numeric_date.hpp"

namespace lib::crypto {

namespace {

using Claim =
    json::Field<TokenClaims, std::string, std::vector<std::string>, std::optional<std::int64_t>>;

// Each claim once: its key selects it, and its member's type decides how it is read.
constexpr std::array<Claim, 8> kClaims{{
    {"email", &TokenClaims::email},
    {"iss", &TokenClaims::iss},
    {"sub", &TokenClaims::sub},
    {"aud", &TokenClaims::aud},
    {"exp", &TokenClaims::exp},
    {"nbf", &TokenClaims::nbf},
    {"iat", &TokenClaims::iat},
    {"jti", &TokenClaims::jti},
}};

// Must keep the order of kClaims: the index found among these keys picks the entry in that table.
constexpr std::array<std::string_view, kClaims.size()> kClaimKeys = json::keys_of(kClaims);

Status WrongType(std::string_view name, std::string_view expected) {
  return Error{"claim \"" + std::string(name) + "\" is not " + std::string(expected)};
}

Status ReadString(const json::Value& value, std::string_view name, std::string& out) {
  if (value.kind != json::Value::Kind::string) return WrongType(name, "a string");
  out = value.text;
  return {};
}

// A single string becomes a list of one. An array is gathered aside first, so a bad item leaves
// out untouched and a repeated "aud" replaces the earlier list instead of extending it.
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
  // The literal text is parsed, not a converted double, so 1700000000.9 gives 1700000000. A string
  // takes the same path, and " 12" fails for its blank.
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
    const std::size_t selected = json::select_field(member.key, kClaimKeys);
    // A null skips the member without clearing anything: after "exp":5, a later "exp":null leaves
    // 5.
    if (selected == json::npos || member.value.kind == json::Value::Kind::null) continue;
    const Claim& claim = kClaims[selected];
    const Status status =
        std::visit(Overloaded{
                       [&](std::string TokenClaims::*text) {
                         return ReadString(member.value, claim.json_key, claims.*text);
                       },
                       [&](std::vector<std::string> TokenClaims::*audience) {
                         return ReadAudience(member.value, claims.*audience);
                       },
                       [&](std::optional<std::int64_t> TokenClaims::*date) {
                         return ReadNumericDate(member.value, claim.json_key, claims.*date);
                       },
                   },
                   claim.member);
    if (!status.ok()) return status;
  }
  return {};
}

}  // namespace lib::crypto
