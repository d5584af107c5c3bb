// libFuzzer target: reading arbitrary text as a Redis URL or a duration must never crash or
// read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/redis/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const lib::Result<lib::redis::Options> parsed = lib::redis::parse_url(text);
  if (parsed.ok()) {
    (void)parsed->host.size();
  } else {
    (void)parsed.error().message.size();
  }
  (void)lib::parse_duration(text);
  return 0;
}
