// Trace and span identifiers: fixed-size byte strings, all zero meaning "none", drawn from a
// per-thread generator so that starting a span takes no lock and no system call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lib::trace {

template <std::size_t N>
struct Id {
  std::array<std::uint8_t, N> bytes{};

  bool valid() const {
    for (const std::uint8_t b : bytes) {
      if (b != 0) return true;
    }
    return false;
  }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  friend bool operator==(const Id&, const Id&) = default;
};

using TraceId = Id<16>;
using SpanId = Id<8>;

// Fresh identifiers, never all zero.
TraceId new_trace_id();
SpanId new_span_id();

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(const TraceId& id);
std::string to_hex(const SpanId& id);

// Exactly 2N hexadecimal digits of lower case; anything else, upper case included, is none.
std::optional<TraceId> trace_id_from_hex(std::string_view text);
std::optional<SpanId> span_id_from_hex(std::string_view text);

}  // namespace lib::trace
