/*
 * Builds and checks the texts of one SCRAM-SHA-256 login. The conversation's calls must follow the
 * protocol's order, because each uses what an earlier one stored: the first message, then the
 * server's text and joined nonce, then the signature expected of the server. derive_keys() stands
 * outside the conversation, so that its result can serve several of them. Incoming messages are
 * consumed attribute by attribute from the front, which is also how their order is enforced.
 */
#include "lib/mongo/scram.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <optional>
#include <utility>

#include "lib/crypto/base64.hpp"
#include "lib/crypto/hmac.hpp"

namespace lib::mongo::scram {

namespace {

// The length of a SHA-256 result. Comparing with it also catches the empty string that a failed
// hmac() or sha256() returns.
constexpr std::size_t kKeySize = 32;
// The GS2 header of a client that does not bind the channel, and its base64 ("c=" attribute).
constexpr std::string_view kHeader = "n,,";
constexpr std::string_view kHeaderBase64 = "biws";
// A multiple of three, so the base64 text is 32 characters without padding.
constexpr std::size_t kNonceBytes = 24;

// Both are empty when OpenSSL fails.
std::string hmac(std::string_view key, std::string_view data) {
  return crypto::hmac(crypto::HmacHash::sha256, key, data);
}

std::string sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(out), length);
}

// "=" and "," stand for themselves in no attribute value (RFC 5802, section 5.1).
std::string escaped_name(std::string_view username) {
  // One pass over the input, so an escape is never escaped again: "a=b,c" becomes "a=3Db=2Cc".
  std::string out;
  for (const char c : username) {
    if (c == '=') {
      out += "=3D";
    } else if (c == ',') {
      out += "=2C";
    } else {
      out += c;
    }
  }
  return out;
}

// The value of the attribute `name` ("r", "s", ...) at the start of `message`, which then
// starts after it and its comma; nothing when another attribute stands there.
std::optional<std::string_view> next_attribute(std::string_view& message, char name) {
  if (message.size() < 2 || message[0] != name || message[1] != '=') return std::nullopt;
  const std::size_t comma = message.find(',');
  // For "r=abc,s=xyz" the comma is at 5, the value is the 3 characters from 2, and "s=xyz"
  // remains. Without a comma the value runs to the end and nothing remains. The value points into
  // the caller's text, so it lives no longer than that.
  const std::string_view value =
      message.substr(2, comma == std::string_view::npos ? comma : comma - 2);
  message.remove_prefix(comma == std::string_view::npos ? message.size() : comma + 1);
  return value;
}

// A count written as a plain decimal: digits only, no sign, no leading zero.
std::optional<std::uint32_t> plain_count(std::string_view text) {
  // Nine digits make at most 999,999,999, so the sum below cannot overflow 32 bits. Refusing a
  // leading zero refuses a count of zero too.
  if (text.empty() || text.size() > 9 || text[0] == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

}  // namespace

Result<Keys> derive_keys(std::string_view password, std::string_view salt,
                         std::uint32_t iterations) {
  // Checked before the expensive step; the upper bound also keeps the count within the int that
  // OpenSSL takes.
  if (iterations < kMinimumIterations || iterations > kMaximumIterations) {
    return Error{"scram: iteration count out of bounds"};
  }
  unsigned char salted[kKeySize];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        kKeySize, salted) != 1) {
    return Error{"scram: PBKDF2 failed"};
  }
  const std::string_view salted_password(reinterpret_cast<const char*>(salted), kKeySize);
  // The two labels are fixed by the protocol and turn one salted password into separate keys: one
  // for the client's proof, one to check the server's signature.
  std::string client_key = hmac(salted_password, "Client Key");
  std::string server_key = hmac(salted_password, "Server Key");
  if (client_key.size() != kKeySize || server_key.size() != kKeySize) {
    return Error{"scram: HMAC failed"};
  }
  return Keys{.salt = std::string(salt),
              .iterations = iterations,
              .client_key = std::move(client_key),
              .server_key = std::move(server_key)};
}

Conversation::Conversation(std::string_view username, std::string nonce)
    : client_nonce_(std::move(nonce)) {
  // Reads the member, not the parameter, which has been moved from by now.
  client_first_ = std::string(kHeader) + "n=" + escaped_name(username) + ",r=" + client_nonce_;
}

Result<Challenge> Conversation::read_server_first(std::string_view message) {
  // Attributes stand in their order; a mandatory extension ("m=") is one this client cannot
  // know, and refuses. Extensions after the count are allowed and ignored.
  const std::string_view whole = message;
  const std::optional<std::string_view> nonce = next_attribute(message, 'r');
  // The server must add a part of its own: for a client nonce "abc", "abcXY" passes, while "abc"
  // alone or "abX" is refused.
  if (!nonce || !nonce->starts_with(client_nonce_) || nonce->size() == client_nonce_.size()) {
    return Error::Corruption("scram: the server's nonce does not extend the client's");
  }
  const std::optional<std::string_view> salt = next_attribute(message, 's');
  if (!salt || salt->empty()) return Error::Corruption("scram: the server sent no salt");
  const std::optional<std::string_view> count = next_attribute(message, 'i');
  const std::optional<std::uint32_t> iterations = count ? plain_count(*count) : std::nullopt;
  if (!iterations) return Error::Corruption("scram: the server sent no iteration count");
  if (*iterations < kMinimumIterations || *iterations > kMaximumIterations) {
    return Error::Corruption("scram: the server asks for an iteration count out of bounds");
  }
  // Stored only after every check has passed, so a refused message leaves the conversation
  // unchanged. The copy is of the whole text, extensions included, because the signatures cover
  // exactly what the server sent; `message` itself has been shortened by the reads above.
  server_first_ = std::string(whole);
  nonce_ = std::string(*nonce);
  return Challenge{.salt = crypto::base64_unwrap(*salt), .iterations = *iterations};
}

Result<std::string> Conversation::client_final(const Keys& keys) {
  const std::string without_proof = "c=" + std::string(kHeaderBase64) + ",r=" + nonce_;
  // Both sides sign these same bytes: the first message without its "n,," header, the server's
  // first message, and the final one without its proof. A difference of a single byte makes the
  // proof fail.
  const std::string auth_message =
      client_first_.substr(kHeader.size()) + "," + server_first_ + "," + without_proof;
  const std::string stored_key = sha256(keys.client_key);
  // A failed hash is not used as a key; the empty signature it leaves is refused below.
  const std::string signature = stored_key.size() == kKeySize ? hmac(stored_key, auth_message) : "";
  std::string server_signature = hmac(keys.server_key, auth_message);
  if (signature.size() != kKeySize || server_signature.size() != kKeySize ||
      keys.client_key.size() != kKeySize) {
    return Error{"scram: the proof cannot be computed"};
  }
  std::string proof = keys.client_key;
  // The server undoes this XOR with the same signature and compares the hash of the result with
  // the stored key it holds. Both strings have kKeySize bytes here, so the index stays within the
  // signature.
  for (std::size_t i = 0; i < proof.size(); ++i) proof[i] ^= signature[i];
  server_signature_ = std::move(server_signature);
  return without_proof + ",p=" + crypto::base64_encode(proof);
}

Status Conversation::check_server_final(std::string_view message) const {
  if (message.starts_with("e=")) return Error{"scram: the server refused the proof"};
  const std::optional<std::string_view> verifier = next_attribute(message, 'v');
  // Compared as text: a signature is written one way only in base64.
  if (!verifier || server_signature_.empty() ||
      !crypto::equal_constant_time(*verifier, crypto::base64_encode(server_signature_))) {
    return Error{"scram: the server's signature does not match"};
  }
  return {};
}

Result<std::string> new_nonce() {
  unsigned char bytes[kNonceBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error{"scram: no random bytes for a nonce"};
  return crypto::base64_encode(
      std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace lib::mongo::scram
