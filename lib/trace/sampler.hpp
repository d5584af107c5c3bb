// Which traces are recorded: the standard samplers, chosen by name with a ratio argument. A
// parent-based sampler follows the sampled flag of the parent and uses its root sampler only
// for traces that begin here.
#pragma once

#include <optional>
#include <string_view>

#include "lib/core/result.hpp"
#include "lib/trace/context.hpp"

namespace lib::trace {

class Sampler {
 public:
  enum class Root { kAlwaysOn, kAlwaysOff, kRatio };

  // always_on
  Sampler() = default;
  Sampler(Root root, double ratio, bool parent_based);

  // "always_on", "always_off", "traceidratio", "parentbased_always_on",
  // "parentbased_always_off" or "parentbased_traceidratio"; the argument is the ratio from 0 to
  // 1 for the ratio samplers (1 when empty) and ignored by the others.
  static Result<Sampler> parse(std::string_view name, std::string_view argument);

  // Whether a span of this trace, with this parent (none for a root span), is recorded.
  bool sampled(const SpanContext* parent, const TraceId& trace_id) const;

 private:
  bool root_sampled(const TraceId& trace_id) const;

  Root root_ = Root::kAlwaysOn;
  double ratio_ = 1.0;
  bool parent_based_ = false;
};

}  // namespace lib::trace
