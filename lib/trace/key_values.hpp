// The "key1=value1,key2=value2" lists of OTEL_EXPORTER_OTLP_HEADERS and
// OTEL_RESOURCE_ATTRIBUTES: keys and values percent-decoded, white space around them dropped.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/result.hpp"

namespace lib::trace {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Empty members are skipped; a member without "=", with an empty key or with a broken percent
// escape makes the whole list invalid.
Result<KeyValues> parse_key_values(std::string_view text);

}  // namespace lib::trace
