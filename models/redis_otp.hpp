// The passcode record that the verification issuer keeps in Redis, as JSON under the key of
// models/issuer_contract.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace models {

// The JSON keys are "email", "user", "created_date", "counter" and "hashOTP", in this order.
struct RedisOTP {
  std::string Email;
  std::string User;              // filled by the issuer; the service does not use it
  std::int64_t CreatedDate = 0;  // when the mail was sent, in Unix seconds
  std::uint64_t Counter = 0;     // the HOTP counter of the passcode that was sent
  std::string HashOTP;           // filled by the issuer; the service does not use it
};

// Reads a stored value. A value that is not well-formed JSON leaves the record all zero; a
// member that does not fit its field leaves only that field at zero.
RedisOTP ReadRedisOTP(std::string_view stored);

// The stored value: one compact JSON object with every member in key order.
std::string EncodeRedisOTP(const RedisOTP& record);

}  // namespace models
