// How many CPUs this process may actually use: the CPUs of its affinity mask, lowered to its
// cgroup CPU quota where one is set. Event loops and work pools are sized from it, since the
// machine's CPU count overstates what a pinned or throttled process can run at once.
#pragma once

#include <optional>
#include <string_view>

namespace lib {

// At least 1. Computed once and cached: affinity and quota are read at the first call.
unsigned usable_cpus();

// The quota of a cgroup v2 "cpu.max" text ("max 100000", "150000 100000") or of cgroup v1's
// quota and period values, in whole CPUs rounded up; nothing when no quota is set or the text
// is not understood.
std::optional<unsigned> cpu_quota_v2(std::string_view cpu_max);
std::optional<unsigned> cpu_quota_v1(long long quota_us, long long period_us);

}  // namespace lib
