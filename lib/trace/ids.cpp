/*
 * Makes random trace and span IDs and converts them to and from hex. Both sizes share the
 * templates fresh() and from_hex(), and the public functions only fix the byte count. Each thread
 * has its own generator, so making an ID takes no lock.
 */
#include "lib/trace/ids.hpp"

#include <random>

#include "lib/core/hex.hpp"

namespace lib::trace {

namespace {

// Seeded once per thread from the system's random source. Identifiers need to be unique, not
// secret: a caller learns nothing from them that the trace does not show anyway.
std::mt19937_64& generator() {
  thread_local std::mt19937_64 engine = [] {
    std::random_device source;
    std::seed_seq seed{source(), source(), source(), source(), source(), source()};
    return std::mt19937_64(seed);
  }();
  return engine;
}

template <std::size_t N>
Id<N> fresh() {
  Id<N> id;
  do {
    // Each 64-bit draw fills eight bytes, lowest first: a trace ID takes two draws, a span ID one.
    // The outer loop draws again if valid() refuses the result.
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t word = generator()();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j) {
        id.bytes[i + j] = static_cast<std::uint8_t>(word);
        word >>= 8;
      }
    }
  } while (!id.valid());
  return id;
}

template <std::size_t N>
std::optional<Id<N>> from_hex(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  Id<N> id;
  for (std::size_t i = 0; i < N; ++i) {
    const char high = text[2 * i];
    const char low = text[2 * i + 1];
    // Upper-case digits are refused here, before hex_digit_value() is asked.
    if ((high >= 'A' && high <= 'F') || (low >= 'A' && low <= 'F')) return std::nullopt;
    const int h = hex_digit_value(high);
    const int l = hex_digit_value(low);
    if (h < 0 || l < 0) return std::nullopt;
    // "a3" gives 10 * 16 + 3 = 163.
    id.bytes[i] = static_cast<std::uint8_t>(h * 16 + l);
  }
  return id;
}

}  // namespace

TraceId new_trace_id() { return fresh<16>(); }
SpanId new_span_id() { return fresh<8>(); }

std::string to_hex(const TraceId& id) { return hex_lower(id.view()); }
std::string to_hex(const SpanId& id) { return hex_lower(id.view()); }

std::optional<TraceId> trace_id_from_hex(std::string_view text) { return from_hex<16>(text); }
std::optional<SpanId> span_id_from_hex(std::string_view text) { return from_hex<8>(text); }

}  // namespace lib::trace
