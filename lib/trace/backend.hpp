// The one interface between the spans the service makes and what becomes of them: the OTLP
// exporter here, or an SDK's span processor where one is packaged. Installed once before
// serving; while none is, tracing is off and starting a span costs one branch.
#pragma once

#include <chrono>
#include <memory>

#include "lib/trace/sampler.hpp"
#include "lib/trace/span_data.hpp"

namespace lib::trace {

class Backend {
 public:
  virtual ~Backend() = default;
  // Takes a finished, sampled span. Called on the request path: it never blocks or waits.
  virtual void take(SpanData span) = 0;
  // Sends what was taken and not yet sent, giving up at the deadline; later spans are dropped.
  virtual void shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

namespace detail {
extern bool tracing_on;
}

// Whether a backend is installed.
inline bool enabled() { return detail::tracing_on; }

// Before serving, on one thread; the backend and the sampler are only read afterwards.
void install(std::shared_ptr<Backend> backend, Sampler sampler);

// The installed ones; only while enabled().
Backend& backend();
const Sampler& sampler();

// The installed backend's shutdown; nothing when there is none.
void shutdown(std::chrono::steady_clock::time_point deadline);

}  // namespace lib::trace
