// libFuzzer target: replies read from arbitrary bytes must never crash, overflow the stack or
// claim more bytes than they were given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/redis/resp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const lib::redis::ParseResult parsed = lib::redis::parse_reply(rest);
    if (parsed.status != lib::redis::ParseResult::Status::kComplete) break;
    if (parsed.used == 0 || parsed.used > rest.size()) std::abort();
    rest.remove_prefix(parsed.used);
  }
  return 0;
}
