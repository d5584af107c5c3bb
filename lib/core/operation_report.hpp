// A hook through which a client library tells a tracer about each operation against an outside
// system once it has ended: what it was, where, how long it took and how it failed, never the
// data it carried.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace lib {

struct OperationReport {
  std::string_view operation;   // as the library calls it ("find", "GET")
  std::string_view database;    // empty where the system names none
  std::string_view collection;  // empty where the system names none
  std::chrono::steady_clock::duration elapsed{};
  std::string_view failure;  // empty: no failure; otherwise the failure's kind ("timeout")
};

// Called once per operation, on the thread that awaited it, right after it ended. Set before
// the operations start; it is only read afterwards.
using OperationReporter = std::function<void(const OperationReport&)>;

}  // namespace lib
