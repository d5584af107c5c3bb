#include "lib/password/bcrypt.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace lib::password {

namespace {

Result<std::string> crypt_text(const std::string& password, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') {
    return Error{std::string("bcrypt: hashing failed: ") + std::strerror(errno)};
  }
  return std::string(out);
}

}  // namespace

bool refused(std::string_view password) {
  return password.size() > kMaxPasswordBytes || password.find('\0') != std::string_view::npos;
}

Result<std::string> hash(std::string_view password, int cost) {
  if (password.size() > kMaxPasswordBytes) {
    return Error{"bcrypt: password length exceeds 72 bytes"};
  }
  if (password.find('\0') != std::string_view::npos) {
    return Error{"bcrypt: password holds a zero byte"};
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                       sizeof setting) == nullptr) {
    return Error{std::string("bcrypt: no salt: ") + std::strerror(errno)};
  }
  return crypt_text(std::string(password), setting);
}

bool verify(std::string_view password, const std::string& hash_text) {
  if (refused(password)) return false;
  const Result<std::string> again = crypt_text(std::string(password), hash_text.c_str());
  return again && again->size() == hash_text.size() &&
         CRYPTO_memcmp(again->data(), hash_text.data(), hash_text.size()) == 0;
}

}  // namespace lib::password
