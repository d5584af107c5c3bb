#include "lib/crypto/hmac.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace lib::crypto {

namespace {

const EVP_MD* Digest(HmacHash hash) {
  switch (hash) {
    case HmacHash::sha384:
      return EVP_sha384();
    case HmacHash::sha512:
      return EVP_sha512();
    case HmacHash::sha256:
      break;
  }
  return EVP_sha256();
}

}  // namespace

std::string hmac(HmacHash hash, std::string_view key, std::string_view data) {
  // A non-null pointer for the empty key and the empty message: OpenSSL treats a null key as
  // "reuse the previous key", which a one-shot call does not have.
  static constexpr unsigned char kEmpty = 0;
  const auto* key_bytes =
      key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  const auto* data_bytes =
      data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(Digest(hash), key_bytes, static_cast<int>(key.size()), data_bytes, data.size(), out,
           &length) == nullptr) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lib::crypto
