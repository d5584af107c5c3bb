// The OTLP export request in OTLP's JSON mapping: lowerCamelCase member names, trace and span
// IDs as hexadecimal text, 64-bit integers as decimal strings, enumerations as numbers.
#pragma once

#include <span>
#include <string>

#include "lib/trace/span_data.hpp"

namespace lib::trace {

std::string encode_json(const Resource& resource, std::span<const SpanData> spans);

}  // namespace lib::trace
