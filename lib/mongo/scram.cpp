/*
 * Carries out the client's side of a SCRAM-SHA-256 login as text messages, leaving the sending to
 * the caller. A conversation starts from a fresh nonce, reads the server's challenge, answers it
 * with a proof made from the derived keys, and finally checks the server's own signature. The
 * steps must run in that order, since each one uses text or a signature stored by the one before.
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

// The length of a SHA-256 digest, which the salted password, both keys and the signatures share.
constexpr std::size_t kKeySize = 32;
// The GS2 header of a client that does not bind the channel, and its base64 ("c=" attribute).
constexpr std::string_view kHeader = "n,,";
constexpr std::string_view kHeaderBase64 = "biws";
// 24 bytes are a multiple of three, so the base64 nonce has 32 characters and no padding.
constexpr std::size_t kNonceBytes = 24;

std::string hmac(std::string_view key, std::string_view data) {
  return crypto::hmac(crypto::HmacHash::sha256, key, data);
}

std::string sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), length);
}

// "=" and "," stand for themselves in no attribute value (RFC 5802, section 5.1).
std::string escaped_name(std::string_view username) {
  std::string out;
  // A single pass never escapes its own output: "a=b,c" becomes "a=3Db=2Cc".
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

// The value of the attribute `name` ("r", "s", ...) among the comma-separated attributes.
std::optional<std::string_view> attribute(std::string_view message, char name) {
  while (!message.empty()) {
    const std::size_t comma = message.find(',');
    const std::string_view part = message.substr(0, comma);
    // Only the "=" after the name is cut off, so base64 padding in a value survives. "s=" yields
    // an empty value rather than none. The result points into `message` and must not outlive it.
    if (part.size() >= 2 && part[0] == name && part[1] == '=') return part.substr(2);
    if (comma == std::string_view::npos) break;
    message.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

}  // namespace

// The salt is the decoded bytes, not the base64 text. No nonce enters the result, so the keys can
// be reused in later conversations with the same password, salt and count, which saves the slow
// derivation.
Keys derive_keys(std::string_view password, std::string_view salt, std::uint32_t iterations) {
  unsigned char salted[kKeySize];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                    kKeySize, salted);
  const std::string_view salted_password(reinterpret_cast<const char*>(salted), kKeySize);
  return Keys{.salt = std::string(salt),
              .iterations = iterations,
              .client_key = hmac(salted_password, "Client Key"),
              .server_key = hmac(salted_password, "Server Key")};
}

Conversation::Conversation(std::string_view username, std::string nonce)
    : client_nonce_(std::move(nonce)) {
  client_first_ = std::string(kHeader) + "n=" + escaped_name(username) + ",r=" + client_nonce_;
}

Result<Challenge> Conversation::read_server_first(std::string_view message) {
  const std::optional<std::string_view> nonce = attribute(message, 'r');
  const std::optional<std::string_view> salt = attribute(message, 's');
  const std::optional<std::string_view> count = attribute(message, 'i');
  // The server must append something of its own: for a client nonce "abc", "abcXYZ" passes while
  // "abc" alone is refused.
  if (!nonce || !nonce->starts_with(client_nonce_) || nonce->size() == client_nonce_.size()) {
    return Error{"scram: the server's nonce does not extend the client's"};
  }
  if (!salt || salt->empty()) return Error{"scram: the server sent no salt"};
  std::uint32_t iterations = 0;
  // Parsing has to reach the end, so "4096x" fails here. An empty or overflowing number gets past
  // this test but leaves `iterations` at 0, which the minimum below refuses.
  if (!count || std::from_chars(count->data(), count->data() + count->size(), iterations).ptr !=
                    count->data() + count->size()) {
    return Error{"scram: the server sent no iteration count"};
  }
  if (iterations < kMinimumIterations) {
    return Error{"scram: the server asks for fewer than 4096 iterations"};
  }
  // Kept word for word, because the signatures cover the exact text that the server sent.
  server_first_ = std::string(message);
  nonce_ = std::string(*nonce);
  return Challenge{.salt = crypto::base64_unwrap(*salt), .iterations = iterations};
}

std::string Conversation::client_final(const Keys& keys) {
  const std::string without_proof = "c=" + std::string(kHeaderBase64) + ",r=" + nonce_;
  // The signed text begins after the "n,," header, which is covered only through the "c="
  // attribute.
  const std::string auth_message =
      client_first_.substr(kHeader.size()) + "," + server_first_ + "," + without_proof;
  const std::string signature = hmac(sha256(keys.client_key), auth_message);
  std::string proof = keys.client_key;
  // The server undoes this XOR with the signature it computes itself, then hashes the recovered
  // client key to compare it with what it stores.
  for (std::size_t i = 0; i < proof.size(); ++i) proof[i] ^= signature[i];
  server_signature_ = hmac(keys.server_key, auth_message);
  return without_proof + ",p=" + crypto::base64_encode(proof);
}

Status Conversation::check_server_final(std::string_view message) const {
  if (attribute(message, 'e')) return Error{"scram: the server refused the proof"};
  const std::optional<std::string_view> verifier = attribute(message, 'v');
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
