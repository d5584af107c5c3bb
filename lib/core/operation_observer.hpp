// A hook through which a client library reports how long each operation against an outside
// system took and whether it failed, without knowing who collects the figures.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace lib {

// Called once per operation, on the thread that ran or awaited it, with the operation's name as
// the library calls it. Set before the operations start; it is only read afterwards.
using OperationObserver = std::function<void(
    std::string_view operation, std::chrono::steady_clock::duration elapsed, bool failed)>;

}  // namespace lib
