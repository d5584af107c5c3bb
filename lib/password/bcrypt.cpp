/*
 * Hashes passwords and checks them against stored hashes, both through one timed call to the crypt
 * library. A new hash starts from a setting with a fresh salt; a check passes the stored text as
 * the setting, since its beginning names the version, cost and salt to repeat.
 */
#include "lib/password/bcrypt.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

namespace lib::password {

namespace {

// Read by every computation without a lock, hence set before other threads hash.
OperationObserver observer;

Result<std::string> crypt_text(std::string_view operation, const std::string& password,
                               const char* setting) {
  // Each call has its own work area, so threads share none; it is large, so it lives on the heap.
  auto data = std::make_unique<crypt_data>();
  const auto started = std::chrono::steady_clock::now();
  const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
  const bool failed = out == nullptr || out[0] == '*';
  // Saved before the observer runs, which could change errno.
  const int crypt_errno = errno;
  if (observer) observer(operation, std::chrono::steady_clock::now() - started, failed);
  if (failed) return Error{std::string("bcrypt: hashing failed: ") + std::strerror(crypt_errno)};
  return std::string(out);
}

}  // namespace

bool refused(std::string_view password) {
  return password.size() > kMaxPasswordBytes || password.find('\0') != std::string_view::npos;
}

Result<std::string> hash(std::string_view password, int cost) {
  if (password.size() > kMaxPasswordBytes) {
    return Error::InvalidArgument("bcrypt: password length exceeds 72 bytes");
  }
  if (password.find('\0') != std::string_view::npos) {
    return Error::InvalidArgument("bcrypt: password holds a zero byte");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The null source with length zero has the library draw the random bytes itself. A cost it does
  // not support fails here, before any hashing.
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                       sizeof setting) == nullptr) {
    return Error{std::string("bcrypt: no salt: ") + std::strerror(errno)};
  }
  return crypt_text("hash", std::string(password), setting);
}

bool verify(std::string_view password, const std::string& hash_text) {
  if (refused(password)) return false;
  const Result<std::string> again = crypt_text("verify", std::string(password), hash_text.c_str());
  // The sizes are compared first because CRYPTO_memcmp reads that many bytes of both texts. A
  // stored text the library cannot use gives false, like a wrong password.
  return again && again->size() == hash_text.size() &&
         CRYPTO_memcmp(again->data(), hash_text.data(), hash_text.size()) == 0;
}

void set_observer(OperationObserver next) { observer = std::move(next); }

}  // namespace lib::password
