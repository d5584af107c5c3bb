// Fuzzes request-target splitting, percent-decoding, path cleaning and re-encoding, checking
// the properties the router relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/http/path.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const lib::http::Target parts = lib::http::split_target(target);
  require(parts.path.size() + parts.query.size() + parts.origin.size() <= target.size());

  const auto decoded = lib::http::percent_decode(parts.path);
  const std::string path = decoded ? *decoded : std::string(parts.path);

  const std::string clean = lib::http::clean_path(path);
  require(clean.starts_with('/'));
  require(clean.find("//") == std::string::npos);
  require(clean.find("/./") == std::string::npos && !clean.ends_with("/."));
  require(clean.find("/../") == std::string::npos && !clean.ends_with("/.."));
  require(lib::http::clean_path(clean) == clean);

  const std::string encoded = lib::http::encode_path(clean);
  require(encoded.find_first_of("?# ") == std::string::npos);
  const auto round_trip = lib::http::percent_decode(encoded);
  require(round_trip && *round_trip == clean);
  return 0;
}
