// The OTLP export request in protobuf's binary encoding (ExportTraceServiceRequest of the
// collector's trace service), written field by field: the few messages involved are small
// enough that generated code would bring a dependency and no safety.
#pragma once

#include <span>
#include <string>

#include "lib/trace/span_data.hpp"

namespace lib::trace {

std::string encode_protobuf(const Resource& resource, std::span<const SpanData> spans);

}  // namespace lib::trace
