// Feeds arbitrary text to the lenient UUID rule and checks that it only passes the lengths of
// the four accepted forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/validate/lenient_uuid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (lib::validate::is_lenient_uuid(input) && size != 32 && size != 36 && size != 38 &&
      size != 45) {
    std::abort();
  }
  return 0;
}
