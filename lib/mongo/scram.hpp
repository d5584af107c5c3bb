// The client side of a SCRAM-SHA-256 authentication (RFC 5802, RFC 7677), the mechanism MongoDB
// servers ask of a user with a password: the messages the client sends and the check of the
// server's proof that it knows the password too. Only the texts; the exchange is the caller's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/core/result.hpp"

namespace lib::mongo::scram {

// The keys derived from a password for one salt and iteration count. Deriving them is the one
// expensive step (thousands of rounds of HMAC), and a server gives a user the same salt in
// every conversation, so a client keeps them for the next one.
struct Keys {
  std::string salt;
  std::uint32_t iterations = 0;
  std::string client_key;
  std::string server_key;
};

// PBKDF2-HMAC-SHA-256 of the password, then the client and server keys. The password is used as
// it is: the caller hands in one that SASLprep leaves unchanged. Refused when the count is out
// of bounds or OpenSSL fails.
Result<Keys> derive_keys(std::string_view password, std::string_view salt,
                         std::uint32_t iterations);

// What the server's first message asks for.
struct Challenge {
  std::string salt;
  std::uint32_t iterations = 0;
};

// The fewest iterations a server may ask for (RFC 7677), and the most this client computes: ten
// million take about two seconds of a thread that every database operation shares.
inline constexpr std::uint32_t kMinimumIterations = 4096;
inline constexpr std::uint32_t kMaximumIterations = 10'000'000;

// One conversation, from the client's first message to the check of the server's last.
class Conversation {
 public:
  // `nonce` is the client's fresh random part of the nonce, in printable characters without ",".
  Conversation(std::string_view username, std::string nonce);

  // "n,,n=<user>,r=<nonce>", with "=" and "," in the user name escaped.
  const std::string& client_first() const { return client_first_; }

  // Reads "r=<nonce>,s=<salt>,i=<iterations>", in that order, extensions after it ignored:
  // refused when a mandatory extension ("m=") comes first, the nonce does not extend the
  // client's, the salt is missing, or the count is not a plain decimal between
  // kMinimumIterations and kMaximumIterations.
  Result<Challenge> read_server_first(std::string_view message);

  // "c=biws,r=<nonce>,p=<proof>" for the keys of the challenge's salt and count; refused when
  // OpenSSL fails.
  Result<std::string> client_final(const Keys& keys);

  // Accepts "v=<signature>" first, extensions after it ignored, only when the signature is the
  // one the keys give; refuses an "e=" error and anything else.
  Status check_server_final(std::string_view message) const;

 private:
  std::string client_first_;
  std::string client_nonce_;
  std::string server_first_;
  std::string nonce_;
  std::string server_signature_;
};

// A new client nonce: 24 bytes from OpenSSL's secure random source, in base64.
Result<std::string> new_nonce();

}  // namespace lib::mongo::scram
