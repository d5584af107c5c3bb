/*
 * Builds tokens in the layout verify_token takes apart: two base64url segments, the MAC over them
 * as the third, and a standard base64 layer around the whole.
 */
#include "lib/crypto/token_sign.hpp"

#include "lib/crypto/base64.hpp"
#include "lib/json/json.hpp"

namespace lib::crypto {

std::string_view hmac_method_name(HmacHash hash) {
  switch (hash) {
    case HmacHash::sha384:
      return "HS384";
    case HmacHash::sha512:
      return "HS512";
    case HmacHash::sha256:
      break;
  }
  return "HS256";
}

std::string token_header(HmacHash hash, std::string_view purpose) {
  std::string out = "{\"alg\":\"";
  out += hmac_method_name(hash);
  out += "\",\"typ\":\"JWT\",\"purpose\":";
  // The purpose is free text and needs JSON escaping; the method name comes from a fixed set and
  // does not.
  json::append_string(out, purpose);
  out += '}';
  return out;
}

std::string sign_compact(HmacHash hash, std::string_view header_json, std::string_view claims_json,
                         std::string_view key) {
  std::string out = base64url_encode(header_json);
  out += '.';
  out += base64url_encode(claims_json);
  // Computed before the second dot is added, because verify_token leaves that dot out of the
  // signed bytes.
  const std::string mac = hmac(hash, key, out);
  out += '.';
  out += base64url_encode(mac);
  return out;
}

std::string sign_token(HmacHash hash, std::string_view header_json, std::string_view claims_json,
                       std::string_view key) {
  return base64_encode(sign_compact(hash, header_json, claims_json, key));
}

}  // namespace lib::crypto
