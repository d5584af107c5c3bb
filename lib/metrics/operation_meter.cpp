/*
 * Maps each operation name a client reports to its histogram and failure counter, creating both on
 * first sight and remembering the pointers. The constructor fills a shared State, declare() runs
 * the lookup alone, and the observer runs it and then records. Observers share ownership of that
 * State, so they may outlive the meter, but the two families are held by plain pointer and must
 * outlive them all.
 */
#include "lib/metrics/operation_meter.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace lib::metrics {

struct OperationMeter::State {
  prometheus::Family<prometheus::Histogram>* durations = nullptr;
  prometheus::Family<prometheus::Counter>* failures = nullptr;
  prometheus::Labels fixed;
  Buckets buckets;

  struct Children {
    prometheus::Histogram* duration;
    prometheus::Counter* failures;
  };
  struct Known {
    std::string reported;  // the name as the library reports it
    Children children;
  };
  // A client names few operations, so a short list searched under a lock serves.
  std::mutex mutex;
  std::vector<Known> known;

  Children children(std::string_view reported) {
    std::lock_guard lock(mutex);
    for (const Known& entry : known) {
      // Compared in the reported spelling, so a known name is found without building a lower-case
      // copy.
      if (entry.reported == reported) return entry.children;
    }
    prometheus::Labels labels = fixed;
    std::string operation(reported);
    for (char& c : operation) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // emplace keeps an existing entry, so the fixed labels must not contain "operation"
    // themselves.
    labels.emplace("operation", std::move(operation));
    const Children added{&durations->Add(labels, buckets), &failures->Add(labels)};
    // Stored under the original spelling. "Find" and "find" become two entries, yet their equal
    // labels lead to the same series.
    known.push_back(Known{std::string(reported), added});
    return added;
  }

  void record(std::string_view reported, std::chrono::steady_clock::duration elapsed, bool failed) {
    const Children entry = children(reported);
    // Runs after children() has released the lock; the metric objects do their own
    // synchronization.
    entry.duration->Observe(std::chrono::duration<double>(elapsed).count());
    if (failed) entry.failures->Increment();
  }
};

OperationMeter::OperationMeter(prometheus::Family<prometheus::Histogram>& durations,
                               prometheus::Family<prometheus::Counter>& failures,
                               prometheus::Labels fixed, Buckets buckets)
    : state_(std::make_shared<State>()) {
  state_->durations = &durations;
  state_->failures = &failures;
  state_->fixed = std::move(fixed);
  state_->buckets = std::move(buckets);
}

void OperationMeter::declare(std::string_view operation) const { state_->children(operation); }

OperationObserver OperationMeter::observer() const {
  return [state = state_](std::string_view operation, std::chrono::steady_clock::duration elapsed,
                          bool failed) { state->record(operation, elapsed, failed); };
}

}  // namespace lib::metrics
