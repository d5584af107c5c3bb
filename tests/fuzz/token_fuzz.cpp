// Feeds arbitrary text to the link-token verifier and the codecs it is built on, checking that
// encodings round-trip and that failure descriptions always name their class.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/crypto/base32.hpp"
#include "lib/crypto/base64.hpp"
#include "lib/crypto/hotp.hpp"
#include "lib/crypto/token.hpp"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string_view ClassPrefix(lib::crypto::TokenFailure failure) {
  using lib::crypto::TokenFailure;
  switch (failure) {
    case TokenFailure::malformed:
      return "token is malformed: ";
    case TokenFailure::unverifiable:
      return "token is unverifiable: ";
    case TokenFailure::signature_invalid:
    case TokenFailure::signature_refused:
      return "token signature is invalid: ";
    case TokenFailure::expired:
    case TokenFailure::not_yet_valid:
      break;
  }
  return "token has invalid claims: ";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace lib::crypto;

  // Both as received (wrapped) and as if the wrapping had already been removed.
  for (const std::string& wrapped : {std::string(input), base64_encode(input)}) {
    TokenClaims claims;
    const TokenResult result = verify_token(wrapped, "fuzz-key", 1'700'000'000, claims);
    if (!result.ok()) Check(result.description.starts_with(ClassPrefix(*result.failure)));
  }

  Check(base64_unwrap(base64_encode(input)) == input);
  const lib::Result<std::string> url = base64url_decode(base64url_encode(input));
  Check(url.ok() && *url == input);
  const lib::Result<std::string> b32 = base32_decode(base32_encode(input));
  Check(b32.ok() && *b32 == input);
  (void)base64url_decode(input);
  (void)base32_decode(input);
  (void)hotp_validate(input, base32_encode("fuzz-key"), size);
  return 0;
}
