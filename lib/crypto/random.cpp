/*
 * Fills a string of the requested length from OpenSSL's generator and turns its refusal into an
 * error value.
 */
#include "lib/crypto/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace lib::crypto {

Result<std::string> random_bytes(std::size_t count) {
  // RAND_bytes takes its length as an int, so a larger count would not survive the cast below.
  if (count > static_cast<std::size_t>(INT_MAX)) return Error{"random bytes: too many asked for"};
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return Error::IOError(std::string("random bytes: ") + reason);
  }
  return bytes;
}

}  // namespace lib::crypto
