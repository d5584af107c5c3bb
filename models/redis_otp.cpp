#include "models/redis_otp.hpp"

#include <array>
#include <charconv>

#include "lib/json/json.hpp"

namespace models {

namespace {

using lib::json::Value;

constexpr std::array<std::string_view, 5> kKeys{"email", "user", "created_date", "counter",
                                                "hashOTP"};

// A member that does not fit its field stores nothing, so the field keeps what it had.
void read_text(const Value& value, std::string& field) {
  if (value.kind == Value::Kind::string) field = value.text;
}

// Only an integer literal fits: a fraction or an exponent does not, even when its value is whole.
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
    switch (lib::json::select_field(member.key, kKeys)) {
      case 0:
        read_text(member.value, record.Email);
        break;
      case 1:
        read_text(member.value, record.User);
        break;
      case 2:
        read_integer(member.value, record.CreatedDate);
        break;
      case 3:
        // from_chars reads no sign into an unsigned type, so "-0" and "-1" do not fit either.
        read_integer(member.value, record.Counter);
        break;
      case 4:
        read_text(member.value, record.HashOTP);
        break;
      default:
        break;
    }
  }
  return record;
}

}  // namespace models
