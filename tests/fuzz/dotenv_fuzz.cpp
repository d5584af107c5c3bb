// Feeds arbitrary bytes to the ".env" parser: it must never crash, stay within the memory
// limit the smoke run sets (references must not multiply a small file into gigabytes), and
// what it accepts or refuses must hold to the syntax's own guarantees.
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
    std::string_view message = parsed.error().message;
    // "line <n>: " and one of the four failures, quoting nothing past the offending line.
    if (!message.starts_with("line ")) std::abort();
    message.remove_prefix(message.find(": ") + 2);
    if (!message.starts_with("unexpected character ") &&
        !message.starts_with("unterminated quoted value ") &&
        !message.starts_with("the value of ") && !message.starts_with("the values are ")) {
      std::abort();
    }
    if (message.find('\n') != std::string_view::npos) std::abort();
    return 0;
  }
  std::size_t total = 0;
  for (const auto& [name, value] : *parsed) {
    if (name.empty() || value.size() > lib::dotenv::kMaxValueBytes) std::abort();
    total += value.size();
    if (total > lib::dotenv::kMaxTotalBytes) std::abort();
    for (const char c : name) {
      if (!is_name_char(c)) std::abort();
    }
  }
  return 0;
}
