// Metrics of the operations a client library reports through its observer: a duration
// histogram and a failure counter by operation, beside labels fixed for the client (such as
// the store it talks to).
#pragma once

#include <memory>

#include "lib/core/operation_observer.hpp"
#include "lib/metrics/registry.hpp"

namespace lib::metrics {

class OperationMeter {
 public:
  // Both families carry the fixed labels and "operation", the reported name in lower case.
  OperationMeter(prometheus::Family<prometheus::Histogram>& durations,
                 prometheus::Family<prometheus::Counter>& failures, prometheus::Labels fixed,
                 Buckets buckets);

  // Creates the series of an operation before it is first reported, so that they are exposed
  // (at zero) from the start.
  void declare(std::string_view operation) const;

  // An observer that records into this meter; it may be called from any thread.
  OperationObserver observer() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lib::metrics
