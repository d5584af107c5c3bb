#include "utils/crypto.hpp"

#include <cstdlib>

namespace utils {

namespace {

std::string ReadSecret() {
  const char* value = std::getenv("EMAIL_VERIFY_SECRET");
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

const std::string serect = ReadSecret();

}  // namespace utils
