/*
 * Turns a sampler's name into a Sampler and decides whether spans are recorded. parse strips the
 * parent-based prefix and picks the root rule. sampled then follows a valid parent if the sampler
 * is parent-based, and otherwise asks root_sampled, which looks at the trace ID alone and keeps no
 * state between calls.
 */
#include "lib/trace/sampler.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "lib/core/quote.hpp"

namespace lib::trace {

namespace {

Result<double> ratio_of(std::string_view argument) {
  if (argument.empty()) return 1.0;
  double ratio = 0;
  const auto [end, ec] = std::from_chars(argument.data(), argument.data() + argument.size(), ratio);
  // Written as !(ratio >= 0.0) so that NaN, which from_chars accepts, is refused as well.
  if (ec != std::errc() || end != argument.data() + argument.size() || !(ratio >= 0.0) ||
      ratio > 1.0) {
    return Error::InvalidArgument(quote(argument) + " is not a ratio from 0 to 1");
  }
  return ratio;
}

}  // namespace

Sampler::Sampler(Root root, double ratio, bool parent_based)
    : root_(root), ratio_(ratio), parent_based_(parent_based) {}

Result<Sampler> Sampler::parse(std::string_view name, std::string_view argument) {
  constexpr std::string_view kParentBased = "parentbased_";
  const bool parent_based = name.starts_with(kParentBased);
  const std::string_view root = parent_based ? name.substr(kParentBased.size()) : name;
  if (root == "always_on") return Sampler(Root::kAlwaysOn, 1.0, parent_based);
  if (root == "always_off") return Sampler(Root::kAlwaysOff, 0.0, parent_based);
  if (root == "traceidratio") {
    Result<double> ratio = ratio_of(argument);
    if (!ratio) return ratio.error();
    return Sampler(Root::kRatio, *ratio, parent_based);
  }
  return Error::InvalidArgument(quote(name) + " is not a sampler");
}

bool Sampler::sampled(const SpanContext* parent, const TraceId& trace_id) const {
  if (parent_based_ && parent != nullptr && parent->valid()) return parent->sampled;
  return root_sampled(trace_id);
}

// The ratio sampler compares the trace ID's last eight bytes, read as a number, with the
// ratio's share of their range, so every process that sees the trace decides alike.
bool Sampler::root_sampled(const TraceId& trace_id) const {
  switch (root_) {
    case Root::kAlwaysOn:
      return true;
    case Root::kAlwaysOff:
      return false;
    case Root::kRatio:
      break;
  }
  // The bound for a ratio of 1 would be 2^64, which does not fit in 64 bits, so this case must not
  // reach the cast below.
  if (ratio_ >= 1.0) return true;
  std::uint64_t low = 0;
  for (std::size_t i = 8; i < 16; ++i) low = (low << 8) | trace_id.bytes[i];
  // A ratio of 0.25 gives 2^62, and a quarter of all 64-bit values lie below it; 0 gives 0, and
  // nothing is sampled.
  const auto bound = static_cast<std::uint64_t>(std::ldexp(ratio_, 64));
  return low < bound;
}

}  // namespace lib::trace
