// Time limits written as text, the way every setting of the process writes them: the Redis URL
// options and the server's deployment settings share one syntax.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "lib/core/result.hpp"

namespace lib {

// A time limit; nullopt means the limit is switched off.
using Limit = std::optional<std::chrono::nanoseconds>;

// Reads a duration: a whole number of seconds (0 or negative: off), or decimal numbers with
// units ("1m30s", "1.5s", "300ms"; units ns, us, ms, s, m, h). A zero or negative value in
// either form switches the limit off. The error is the cause, without the setting's name.
Result<Limit> parse_duration(std::string_view text);

// When a limit that starts now passes: the steady clock's largest time point when the limit is
// switched off or reaches beyond it.
std::chrono::steady_clock::time_point deadline_after(Limit limit);

}  // namespace lib
