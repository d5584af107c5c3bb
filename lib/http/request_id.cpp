/*
 * Checks offered request IDs by length and character, and makes fresh ones from random bytes.
 */
#include "lib/http/request_id.hpp"

#include <algorithm>

#include "lib/core/hex.hpp"
#include "lib/crypto/random.hpp"

namespace lib::http {

namespace {

constexpr std::size_t kRandomBytes = 16;

// Explicit ASCII ranges keep the result independent of the locale.
bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

bool acceptable_request_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxRequestIdLength &&
         std::all_of(id.begin(), id.end(), is_id_char);
}

Result<std::string> new_request_id() {
  const Result<std::string> bytes = crypto::random_bytes(kRandomBytes);
  if (!bytes) return bytes.error();
  // Two digits a byte: 16 bytes give 32 characters, a form acceptable_request_id takes.
  return hex_lower(*bytes);
}

}  // namespace lib::http
