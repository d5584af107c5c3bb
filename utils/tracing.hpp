// The service's traces: the OTLP exporter set up from the OTEL_* settings, the CLIENT spans of
// the store commands made from the store clients' reports, and the flush at shutdown.
#pragma once

#include <chrono>

#include "lib/core/result.hpp"
#include "utils/settings.hpp"

namespace utils {

// The endpoint the settings send spans to; empty when tracing is off.
std::string TracesEndpoint(const Settings& settings);

// Installs the exporter when the settings ask for tracing and has both store clients report
// to it; call after the store clients are made and before serving. The failure names the
// setting that cannot be used.
lib::Status StartTracing(const Settings& settings);

// Sends the spans still queued, giving up after `within`; nothing while tracing is off.
void FlushTraces(std::chrono::milliseconds within);

}  // namespace utils
