// Feeds arbitrary bytes to the JSON reader, the request binding and the string writer, and checks
// the properties that callers rely on.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/core/utf8.hpp"
#include "lib/json/json.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool is_valid_utf8(std::string_view text) { return lib::utf8::sanitize(text) == text; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const lib::Result<lib::json::Value> first = lib::json::parse_first(text);
  const lib::Result<lib::json::Value> whole = lib::json::parse_whole(text);
  // A text that is one value is also read by parse_first, and a tree can be copied.
  if (whole.ok()) {
    check(first.ok());
    const lib::json::Value copy = *whole;
    check(copy.kind == whole->kind && copy.text == whole->text);
  }
  if (first.ok() && first->kind == lib::json::Value::Kind::string) {
    check(is_valid_utf8(first->text));
  }

  constexpr std::array<std::string_view, 3> keys{"email", "otp", "uuid"};
  std::array<std::string, 3> values;
  const std::array<std::string*, 3> fields{&values[0], &values[1], &values[2]};
  lib::json::decode_strings(text, keys, fields);
  for (const std::string& value : values) check(is_valid_utf8(value));
  // Only an object that parse_first reads can fill a field.
  if (!first.ok() || first->kind != lib::json::Value::Kind::object) {
    for (const std::string& value : values) check(value.empty());
  }

  // Whatever the writer emits reads back as the sanitized text.
  std::string out;
  lib::json::append_string(out, text);
  const lib::Result<lib::json::Value> back = lib::json::parse_whole(out);
  check(back.ok() && back->text == lib::utf8::sanitize(text));
  return 0;
}
