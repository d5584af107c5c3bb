// The passcode record that the verification issuer keeps in Redis under "otp:" + address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace models {

struct RedisOTP {
  std::string Email;             // "email"
  std::string User;              // "user"
  std::int64_t CreatedDate = 0;  // "created_date", Unix seconds
  std::uint64_t Counter = 0;     // "counter", HOTP counter
  std::string HashOTP;           // "hashOTP"
};

// Reads a stored value. A value that is not well-formed JSON leaves the record all zero; a
// member that does not fit its field leaves only that field at zero.
RedisOTP ReadRedisOTP(std::string_view stored);

}  // namespace models
