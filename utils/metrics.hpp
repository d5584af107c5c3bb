// The account service's metrics: every account_* family declared once, the meter of the client
// routes, the counters of registration and verification outcomes, and the meters that time
// the stores and bcrypt through the libraries' observers.
#pragma once

#include <array>

#include "lib/core/operation_observer.hpp"
#include "lib/metrics/http_meter.hpp"
#include "lib/metrics/operation_meter.hpp"
#include "lib/metrics/registry.hpp"
#include "lib/trace/batch_exporter.hpp"

namespace utils {

// The client routes, in the order of their "route" labels.
enum class ApiRoute : unsigned { kRegister, kVerifyOTP, kVerifyJWT, kTest };

enum class RegistrationOutcome { kStored, kRefused, kFailed, kAbandoned, kBusy };
enum class VerificationMethod { kLink, kPasscode };
enum class VerificationOutcome { kVerified, kRefused, kAttemptsExceeded, kFailed };
enum class ClientLimitOutcome { kPassed, kRefused, kFailed };

class ServiceMetrics {
 public:
  ServiceMetrics();
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // The Prometheus text of every series.
  std::string Exposition() const { return registry_.exposition(); }

  const lib::metrics::HttpMeter& Http() const { return http_; }
  prometheus::Gauge& RegistrationsWaiting() const { return registrations_waiting_; }
  void CountRegistration(RegistrationOutcome outcome) const;
  void CountVerification(VerificationMethod method, VerificationOutcome outcome) const;
  // One request of a route with a client limit: within it, over it, or not counted (Redis
  // failed).
  void CountClientLimit(ApiRoute route, ClientLimitOutcome outcome) const;

  // Spans the exporter sent, dropped (queue full, or left at shutdown) or failed to send.
  void CountTraceSpans(lib::trace::SpanOutcome outcome, std::size_t spans) const;

  lib::OperationObserver MongoObserver() const { return mongodb_.observer(); }
  lib::OperationObserver RedisObserver() const { return redis_.observer(); }
  lib::OperationObserver BcryptObserver() const;

  // Figures that other modules keep, read at each exposition; 0 until a source is set.
  lib::metrics::Sampled& ConnectionsOpen() const { return connections_open_; }
  lib::metrics::Sampled& OutputLinesDropped() const { return output_lines_dropped_; }
  lib::metrics::Sampled& RedisFailovers() const { return redis_failovers_; }
  lib::metrics::Sampled& RedisSentinelReconnects() const { return redis_sentinel_reconnects_; }
  // Exposed with the label reason="per_client".
  lib::metrics::Sampled& ConnectionsRefusedPerClient() const {
    return connections_refused_per_client_;
  }

 private:
  lib::metrics::Registry registry_;
  lib::metrics::HttpMeter http_;
  prometheus::Gauge& registrations_waiting_;
  std::array<prometheus::Counter*, 5> registrations_{};
  std::array<std::array<prometheus::Counter*, 4>, 2> verifications_{};
  std::array<std::array<prometheus::Counter*, 3>, 3> client_limits_{};
  std::array<prometheus::Counter*, 3> trace_spans_{};
  lib::metrics::OperationMeter mongodb_;
  lib::metrics::OperationMeter redis_;
  prometheus::Histogram& bcrypt_;
  lib::metrics::Sampled& connections_open_;
  lib::metrics::Sampled& output_lines_dropped_;
  lib::metrics::Sampled& redis_failovers_;
  lib::metrics::Sampled& redis_sentinel_reconnects_;
  mutable lib::metrics::Sampled connections_refused_per_client_;
};

// The process-wide metrics, created on first use.
ServiceMetrics& Metrics();

}  // namespace utils
