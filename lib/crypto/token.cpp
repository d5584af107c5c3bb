/*
 * Checks a wrapped token step by step and reports the first failure with its class and details.
 * verify_token unwraps the text, cuts it at its two dots, reads header and claims as JSON, and
 * only then compares the signature and the times. The decoded header is kept in the result, so
 * failures after that step still carry it. The claims go to the caller's object before the
 * signature is checked, so their values count only when the result is ok.
 */
#include "lib/crypto/token.hpp"

#include <algorithm>
#include <array>

#include "lib/crypto/base64.hpp"
#include "lib/crypto/hmac.hpp"

namespace lib::crypto {

namespace {

constexpr std::array<std::string_view, 14> kKnownMethods = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
    "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA", "none"};

// No value means the method is not one that takes the shared key; verify_token relies on this to
// refuse "RS256" or "none" instead of computing a MAC.
std::optional<HmacHash> HmacMethod(std::string_view alg) {
  if (alg == "HS256") return HmacHash::sha256;
  if (alg == "HS384") return HmacHash::sha384;
  if (alg == "HS512") return HmacHash::sha512;
  return std::nullopt;
}

// Several failures share a text, so callers that must tell them apart need TokenResult::failure.
// Both time failures leave the switch for the final return.
std::string_view ClassText(TokenFailure failure) {
  switch (failure) {
    case TokenFailure::malformed:
      return "token is malformed";
    case TokenFailure::unverifiable:
      return "token is unverifiable";
    case TokenFailure::signature_invalid:
    case TokenFailure::signature_refused:
      return "token signature is invalid";
    case TokenFailure::expired:
    case TokenFailure::not_yet_valid:
      break;
  }
  return "token has invalid claims";
}

// Takes the result by value so that a header already stored in it travels on into the returned
// failure.
TokenResult Fail(TokenResult result, TokenFailure failure, std::string_view details) {
  result.failure = failure;
  result.description = std::string(ClassText(failure)) + ": " + std::string(details);
  return result;
}

// The alg text as a JSON string, so control characters from the token stay escaped in logs.
std::string Quoted(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// Reads a decoded segment that must be one JSON object or null.
Result<json::Value> ReadObject(std::string_view segment, std::string_view what) {
  const Result<std::string> bytes = base64url_decode(segment);
  if (!bytes.ok())
    return Error{"could not decode the " + std::string(what) + ": " + bytes.error().message};
  Result<json::Value> value = json::parse_whole(*bytes);
  if (!value.ok()) {
    return Error{"the " + std::string(what) + " is not JSON: " + value.error().message};
  }
  // A null segment becomes an empty object, so a null header fails later for its missing alg, as
  // unverifiable rather than malformed.
  if (value->kind == json::Value::Kind::null) {
    json::Value empty;
    empty.kind = json::Value::Kind::object;
    return empty;
  }
  if (value->kind != json::Value::Kind::object) {
    return Error{"the " + std::string(what) + " is not a JSON object"};
  }
  return std::move(*value);
}

// Runs through to the end because a later member replaces an earlier one of the same name:
// {"alg":"none","alg":"HS256"} yields "HS256". The pointer refers into the object, which must
// outlive it.
const json::Value* LastMember(const json::Value& object, std::string_view name) {
  const json::Value* found = nullptr;
  for (const json::Member& member : object.members) {
    if (member.key == name) found = &member.value;
  }
  return found;
}

}  // namespace

const json::Value* TokenResult::header_field(std::string_view name) const {
  return LastMember(header, name);
}

TokenResult verify_token(std::string_view wrapped, std::string_view key, std::int64_t now,
                         TokenClaims& claims) {
  TokenResult result;
  if (wrapped.size() > kMaxTokenBytes) {
    return Fail(std::move(result), TokenFailure::malformed,
                "the token is longer than " + std::to_string(kMaxTokenBytes) + " bytes");
  }
  const std::string text = base64_unwrap(wrapped);

  const std::size_t first_dot = text.find('.');
  const std::size_t second_dot =
      first_dot == std::string::npos ? std::string::npos : text.find('.', first_dot + 1);
  // Without a first dot the second is npos too, so this one test covers too few dots and, by
  // looking for a third, too many.
  if (second_dot == std::string::npos || text.find('.', second_dot + 1) != std::string::npos) {
    return Fail(std::move(result), TokenFailure::malformed,
                "the token does not have exactly three segments");
  }
  const std::string_view view(text);
  const std::string_view header_segment = view.substr(0, first_dot);
  // For "aaa.bbb.ccc" the dots are at 3 and 7, so the claims are the three characters from 4.
  const std::string_view claims_segment = view.substr(first_dot + 1, second_dot - first_dot - 1);
  const std::string_view signature_segment = view.substr(second_dot + 1);

  Result<json::Value> header = ReadObject(header_segment, "header");
  if (!header.ok()) return Fail(std::move(result), TokenFailure::malformed, header.error().message);
  result.header = std::move(*header);

  Result<json::Value> claims_object = ReadObject(claims_segment, "claims");
  if (!claims_object.ok()) {
    return Fail(std::move(result), TokenFailure::malformed, claims_object.error().message);
  }
  if (const Status read = read_claims(*claims_object, claims); !read.ok()) {
    return Fail(std::move(result), TokenFailure::malformed, read.error().message);
  }

  const json::Value* alg = result.header_field("alg");
  if (alg == nullptr || alg->kind != json::Value::Kind::string) {
    return Fail(std::move(result), TokenFailure::unverifiable,
                "the signing method (alg) is missing or not a string");
  }
  if (std::find(kKnownMethods.begin(), kKnownMethods.end(), alg->text) == kKnownMethods.end()) {
    return Fail(std::move(result), TokenFailure::unverifiable,
                "the signing method " + Quoted(alg->text) + " is unknown");
  }

  // Decoded before the method is judged, so a broken signature segment is malformed even when alg
  // is "none".
  const Result<std::string> signature = base64url_decode(signature_segment);
  if (!signature.ok()) {
    return Fail(std::move(result), TokenFailure::malformed,
                "could not decode the signature: " + signature.error().message);
  }

  const std::optional<HmacHash> hash = HmacMethod(alg->text);
  if (!hash) {
    return Fail(std::move(result), TokenFailure::signature_refused,
                alg->text == "none"
                    ? std::string("unsigned tokens are never accepted")
                    : "the signing method " + Quoted(alg->text) + " does not take a secret key");
  }
  // The MAC covers the segments as received, with the dot between them; encoding the parsed JSON
  // again could give other bytes.
  const std::string_view signing_input = view.substr(0, second_dot);
  if (!equal_constant_time(hmac(*hash, key, signing_input), *signature)) {
    return Fail(std::move(result), TokenFailure::signature_invalid, "the signature does not match");
  }

  // An absent bound never fails. With exp 100, nbf 200 and now 150 both tests hold, and the
  // failure is expired.
  const bool expired = claims.exp && now >= *claims.exp;
  const bool early = claims.nbf && now < *claims.nbf;
  if (expired) {
    return Fail(std::move(result), TokenFailure::expired,
                early ? "the token is expired and not valid yet" : "the token is expired");
  }
  if (early)
    return Fail(std::move(result), TokenFailure::not_yet_valid, "the token is not valid yet");
  return result;
}

}  // namespace lib::crypto
