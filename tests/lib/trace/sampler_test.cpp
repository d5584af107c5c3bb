/*
 * Tests Sampler, which is parsed from a name and an argument and then decides for each span from
 * its parent and trace ID. Trace IDs come from WithLow, because the ratio samplers look at the
 * last eight bytes, and parents come from Parent, which varies only the sampled flag. The tables
 * cover the decisions and the settings that parse must refuse.
 */
#include "lib/trace/sampler.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using lib::trace::Sampler;
using lib::trace::SpanContext;
using lib::trace::TraceId;

// A trace ID whose last eight bytes read as `low`.
TraceId WithLow(std::uint64_t low) {
  TraceId id;
  id.bytes[0] = 1;
  for (int i = 15; i >= 8; --i) {
    id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(low);
    low >>= 8;
  }
  return id;
}

SpanContext Parent(bool sampled) {
  SpanContext parent;
  parent.trace_id = WithLow(1);
  parent.span_id.bytes[0] = 1;
  parent.sampled = sampled;
  parent.remote = true;
  return parent;
}

struct Case {
  std::string sampler;
  std::string argument;
  std::optional<bool> parent_sampled;  // none: a root span
  std::uint64_t low;
  bool sampled;
};

// The plain samplers ignore the parent, so traceidratio can refuse a span whose parent was
// sampled. The parentbased_ ones copy the parent's flag and use the rest of their name for root
// spans only. An empty ratio counts as 1, which takes even the largest number.
TEST(SamplerTest, DecidesAsItsNameSays) {
  // Half of the 2^64 possible values. At ratio 0.5 a trace is sampled if its number lies below
  // this bound, so kHalf - 1 is in and kHalf is out.
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  const Case cases[] = {
      {"always_on", "", std::nullopt, 0, true},
      {"always_on", "", false, 0, true},
      {"always_off", "", true, 0, false},
      {"traceidratio", "0.5", std::nullopt, kHalf - 1, true},
      {"traceidratio", "0.5", std::nullopt, kHalf, false},
      {"traceidratio", "0.5", true, kHalf, false},
      {"traceidratio", "0", std::nullopt, 0, false},
      {"traceidratio", "", std::nullopt, ~std::uint64_t{0}, true},
      {"parentbased_always_on", "", std::nullopt, 0, true},
      {"parentbased_always_on", "", false, 0, false},
      {"parentbased_always_on", "", true, 0, true},
      {"parentbased_always_off", "", std::nullopt, 0, false},
      {"parentbased_always_off", "", true, 0, true},
      {"parentbased_traceidratio", "0.5", std::nullopt, kHalf, false},
      {"parentbased_traceidratio", "0.5", true, kHalf, true},
      {"parentbased_traceidratio", "0.5", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sampler + " " + c.argument);
    const lib::Result<Sampler> sampler = Sampler::parse(c.sampler, c.argument);
    ASSERT_TRUE(sampler);
    const std::optional<SpanContext> parent =
        c.parent_sampled ? std::optional(Parent(*c.parent_sampled)) : std::nullopt;
    // A null parent stands for a root span; the optional above keeps the parent alive during the
    // call.
    EXPECT_EQ(sampler->sampled(parent ? &*parent : nullptr, WithLow(c.low)), c.sampled);
  }
}

// "nan" needs its own row because it compares false with both bounds, so a test for below 0 or
// above 1 would let it through.
TEST(SamplerTest, RefusesUnknownNamesAndRatiosOutsideZeroToOne) {
  const std::pair<std::string, std::string> refused[] = {
      {"sometimes", ""},        {"parentbased_", ""},     {"traceidratio", "1.5"},
      {"traceidratio", "-0.1"}, {"traceidratio", "half"}, {"traceidratio", "nan"},
  };
  for (const auto& [name, argument] : refused) {
    SCOPED_TRACE(name + " " + argument);
    EXPECT_FALSE(Sampler::parse(name, argument));
  }
}

}  // namespace
