#include "models/redis_otp.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <variant>

#include "lib/core/overloaded.hpp"
#include "lib/json/json.hpp"

namespace models {

namespace {

using lib::json::Value;

using Field = lib::json::Field<RedisOTP, std::string, std::int64_t, std::uint64_t>;

// The record's fields once, in stored order: the reader and the encoder both follow it.
constexpr std::array<Field, 5> kFields{{
    {"email", &RedisOTP::Email},
    {"user", &RedisOTP::User},
    {"created_date", &RedisOTP::CreatedDate},
    {"counter", &RedisOTP::Counter},
    {"hashOTP", &RedisOTP::HashOTP},
}};

constexpr std::array<std::string_view, kFields.size()> kKeys = lib::json::keys_of(kFields);

// A member that does not fit its field stores nothing, so the field keeps what it had.
void read_text(const Value& value, std::string& field) {
  if (value.kind == Value::Kind::string) field = value.text;
}

// Only an integer literal fits: a fraction or an exponent does not, even when its value is whole.
// from_chars reads no sign into an unsigned type, so "-0" and "-1" do not fit the counter either.
template <class Integer>
void read_integer(const Value& value, Integer& field) {
  if (value.kind != Value::Kind::number) return;
  const std::string& literal = value.text;
  if (literal.find_first_of(".eE") != std::string::npos) return;
  Integer parsed = 0;
  const char* end = literal.data() + literal.size();
  const auto [ptr, ec] = std::from_chars(literal.data(), end, parsed);
  if (ec == std::errc() && ptr == end) field = parsed;
}

}  // namespace

RedisOTP ReadRedisOTP(std::string_view stored) {
  RedisOTP record;
  const lib::Result<Value> parsed = lib::json::parse_whole(stored);
  if (!parsed || parsed->kind != Value::Kind::object) return record;
  for (const lib::json::Member& member : parsed->members) {
    const std::size_t selected = lib::json::select_field(member.key, kKeys);
    if (selected == lib::json::npos) continue;
    std::visit(lib::Overloaded{
                   [&](std::string RedisOTP::*text) { read_text(member.value, record.*text); },
                   [&](auto integer) { read_integer(member.value, record.*integer); },
               },
               kFields[selected].member);
  }
  return record;
}

std::string EncodeRedisOTP(const RedisOTP& record) {
  std::string out = "{";
  for (const Field& field : kFields) {
    if (out.size() > 1) out.push_back(',');
    lib::json::append_string(out, field.json_key);
    out.push_back(':');
    std::visit(
        lib::Overloaded{
            [&](std::string RedisOTP::*text) { lib::json::append_string(out, record.*text); },
            [&](auto integer) { out += std::to_string(record.*integer); },
        },
        field.member);
  }
  out.push_back('}');
  return out;
}

}  // namespace models
