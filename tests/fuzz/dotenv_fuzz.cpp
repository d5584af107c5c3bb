// Feeds arbitrary bytes to the ".env" parser: it must never crash, and what it accepts must
// hold to the syntax's own guarantees.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/dotenv/parser.hpp"

namespace {

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = lib::dotenv::parse(text);
  if (!parsed.ok()) {
    const std::string_view message = parsed.error().message;
    if (!message.starts_with("unexpected character ") &&
        !message.starts_with("unterminated quoted value ")) {
      std::abort();
    }
    return 0;
  }
  for (const auto& [name, value] : *parsed) {
    if (name.empty()) std::abort();
    for (const char c : name) {
      if (!is_name_char(c)) std::abort();
    }
  }
  return 0;
}
