// libFuzzer target: the server's two SCRAM messages, read from arbitrary text, never crash and
// are taken only as the conversation allows: a first message only with the client's nonce
// extended, a salt and a count within the bounds; a last one only with the signature of the
// keys. The input is the first message, a NUL byte, then the last one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/mongo/scram.hpp"

namespace {

using lib::mongo::scram::Challenge;
using lib::mongo::scram::Conversation;
using lib::mongo::scram::Keys;

constexpr const char* kClientNonce = "rOprNGfwEbeRWgbNEkqO";

// Derived once: a count of the input's own would cost each run thousands of rounds.
const Keys& fixed_keys() {
  static const Keys keys = *lib::mongo::scram::derive_keys("pencil", "salt", 4096);
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view first = input.substr(0, split);
  const std::string_view last =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  Conversation conversation("user", kClientNonce);
  const lib::Result<Challenge> challenge = conversation.read_server_first(first);
  if (!challenge) {
    // Nothing to sign: no last message is believed.
    if (conversation.check_server_final(last).ok()) std::abort();
    return 0;
  }
  if (!first.starts_with(std::string("r=") + kClientNonce) ||
      challenge->iterations < lib::mongo::scram::kMinimumIterations ||
      challenge->iterations > lib::mongo::scram::kMaximumIterations) {
    std::abort();
  }
  const lib::Result<std::string> final_message = conversation.client_final(fixed_keys());
  if (!final_message) std::abort();
  if (conversation.check_server_final(last).ok() && !last.starts_with("v=")) std::abort();
  return 0;
}
