/*
 * Builds the service's metrics in one registry and counts events into them. The constructor
 * creates the labelled counters up front and stores pointers to them in arrays indexed by enum
 * value, so counting an event is an array access and an increment, with no lookup by label. The
 * order of the label names in the constructor must therefore match the order of the enumerators.
 * Other series are sampled from their source when the metrics are read. Callers share the one
 * instance that Metrics() returns.
 */
#include "utils/metrics.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace utils {

namespace {

// Down to half a millisecond for the router's own answers, up past the 20-second wait of a
// registration so that waits that overran stand apart.
const lib::metrics::Buckets kRequestBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                               0.1,    0.25,  0.5,    1,     2.5,  5,     10,
                                               20,     20.5,  21,     25,    30};
// The waits of 2 and 5 seconds in deadlines.hpp are bounds here, so a call that overran its
// deadline stands apart: 2.1 s is counted under the bound 5 but not under 2.
const lib::metrics::Buckets kStoreBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                             0.1,    0.25,  0.5,    1,     2,    5,     10};
// Cost 10 takes tens of milliseconds per hash on current processors.
const lib::metrics::Buckets kBcryptBuckets = {0.01, 0.025, 0.05, 0.075, 0.1,
                                              0.15, 0.2,   0.3,  0.5,   1};

// Called twice by the constructor, for the request meter and for the route labels of the client
// limits, so that both metrics name a route alike. The order of route_labels matters: the client
// limits use it by ApiRoute value.
lib::metrics::HttpMeterOptions HttpOptions() {
  return lib::metrics::HttpMeterOptions{
      .requests_name = "account_http_requests_total",
      .requests_help = "Requests to the client listener by route, method and status.",
      .duration_name = "account_http_request_duration_seconds",
      .duration_help = "Time from a request's arrival in the handler chain to its complete answer.",
      .duration_buckets = kRequestBuckets,
      .route_labels = {"/account/register", "/account/register/verifyAccountOTP",
                       "/account/register/verifyAccountJWT", "/test"},
      .preflight_label = "preflight",
      .unrouted_label = "none",
  };
}

// Called once for each store with the same name and help, so MongoDB and Redis become series of
// one family, told apart by the label "store".
prometheus::Family<prometheus::Histogram>& StoreDurations(lib::metrics::Registry& registry) {
  return registry.histogram("account_store_operation_duration_seconds",
                            "Duration of store operations, retries and waits for a connection "
                            "included.");
}

prometheus::Family<prometheus::Counter>& StoreFailures(lib::metrics::Registry& registry) {
  return registry.counter("account_store_failures_total",
                          "Store operations that failed (a missing key or document is none).");
}

}  // namespace

// Members are initialised in the order of their declaration, not of this list, so registry_ has to
// be declared ahead of the members built from it.
ServiceMetrics::ServiceMetrics()
    : http_(registry_, HttpOptions()),
      registrations_waiting_(
          registry_.gauge("account_registrations_waiting", "Registrations in their 20-second wait.")
              .Add({})),
      mongodb_(StoreDurations(registry_), StoreFailures(registry_), {{"store", "mongodb"}},
               kStoreBuckets),
      redis_(StoreDurations(registry_), StoreFailures(registry_), {{"store", "redis"}},
             kStoreBuckets),
      bcrypt_(
          registry_
              .histogram("account_bcrypt_duration_seconds", "Duration of each bcrypt computation.")
              .Add({}, kBcryptBuckets)),
      connections_open_(registry_.sampled("account_http_connections_open",
                                          "Open connections of the client listener.",
                                          lib::metrics::Sampled::Kind::kGauge)),
      output_lines_dropped_(registry_.sampled(
          "account_output_lines_dropped_total",
          "Operator lines dropped because their reader did not keep up or had gone.",
          lib::metrics::Sampled::Kind::kCounter)),
      redis_failovers_(registry_.sampled(
          "account_redis_failovers_total",
          "Moves of the Redis primary that the sentinels named and the service followed.",
          lib::metrics::Sampled::Kind::kCounter)),
      redis_sentinel_reconnects_(registry_.sampled(
          "account_redis_sentinel_reconnects_total",
          "Connections opened again to a Redis sentinel for its announcements of a new primary, "
          "after the subscription failed or was lost.",
          lib::metrics::Sampled::Kind::kCounter)),
      connections_refused_per_client_(
          "account_http_connections_refused_total",
          "Client connections closed at once after the accept, by reason: per_client, the "
          "client address held its cap of open connections.",
          lib::metrics::Sampled::Kind::kCounter) {
  // A sampled series with a label: read from its source at each exposition, like the others.
  registry_.collected([refused = &connections_refused_per_client_] {
    // The callback holds a pointer to a member, so this object must stay at its address for as
    // long as the registry can be read. The family is built anew at each reading, with the value
    // of that moment.
    prometheus::ClientMetric metric;
    metric.label = {{"reason", "per_client"}};
    metric.counter.value = refused->value();
    return std::vector<prometheus::MetricFamily>{prometheus::MetricFamily{
        refused->name(), refused->help(), prometheus::MetricType::Counter, {std::move(metric)}}};
  });
  for (const char* operation : {"find", "insert", "update", "ping"}) mongodb_.declare(operation);
  for (const char* operation : {"GET", "PING"}) redis_.declare(operation);
  auto& registrations = registry_.counter(
      "account_registrations_total",
      "Registration requests by outcome: stored, refused (400 and 429 answers), failed (500 "
      "answers), abandoned (the client closed before the hash), busy (the hashing queue was "
      "full).");
  // Positions follow RegistrationOutcome, whose value CountRegistration uses as the index. Adding
  // the series here also exposes them as 0 before the first registration, so a rate can be taken
  // from the first event on.
  registrations_ = {
      &registrations.Add({{"outcome", "stored"}}), &registrations.Add({{"outcome", "refused"}}),
      &registrations.Add({{"outcome", "failed"}}), &registrations.Add({{"outcome", "abandoned"}}),
      &registrations.Add({{"outcome", "busy"}})};
  auto& verifications = registry_.counter("account_verifications_total",
                                          "Verification requests by method and outcome.");
  // Both lists follow the order of their enums: verifications_[1][2] is the series of method
  // "passcode" and outcome "attempts_exceeded".
  const std::array<std::string, 2> methods = {"link", "passcode"};
  const std::array<std::string, 4> outcomes = {"verified", "refused", "attempts_exceeded",
                                               "failed"};
  for (std::size_t m = 0; m < methods.size(); ++m) {
    for (std::size_t o = 0; o < outcomes.size(); ++o) {
      verifications_[m][o] = &verifications.Add({{"method", methods[m]}, {"outcome", outcomes[o]}});
    }
  }
  auto& client_limits = registry_.counter(
      "account_client_limit_total",
      "Requests of the routes with a client limit, by route and outcome: passed, refused (429 "
      "answers), failed (not counted, since Redis failed; let through).");
  // The row r serves both as ApiRoute value and as index into route_labels, so client_limits_ must
  // not have more rows than there are labels. Row 1 with outcome 1 counts the refused requests of
  // "/account/register/verifyAccountOTP".
  const lib::metrics::HttpMeterOptions http = HttpOptions();
  const std::array<std::string, 3> limit_outcomes = {"passed", "refused", "failed"};
  for (std::size_t r = 0; r < client_limits_.size(); ++r) {
    for (std::size_t o = 0; o < limit_outcomes.size(); ++o) {
      client_limits_[r][o] =
          &client_limits.Add({{"route", http.route_labels[r]}, {"outcome", limit_outcomes[o]}});
    }
  }
  auto& trace_spans = registry_.counter(
      "account_trace_spans_total",
      "Finished spans by what the exporter made of them: sent, dropped (the queue was full, or "
      "still held them at the end of the shutdown), failed (the collector refused them or was "
      "not reached in time).");
  // In the order of lib::trace::SpanOutcome, an enum of another library: a change of its order
  // there has to be repeated here.
  const std::array<std::string, 3> span_outcomes = {"sent", "dropped", "failed"};
  for (std::size_t o = 0; o < span_outcomes.size(); ++o) {
    trace_spans_[o] = &trace_spans.Add({{"outcome", span_outcomes[o]}});
  }
}

// Const although it counts, because the arrays hold pointers and only the counters behind them
// change. The index is not checked, so a new outcome needs its series in the constructor before it
// is counted; the same holds for the other Count methods.
void ServiceMetrics::CountRegistration(RegistrationOutcome outcome) const {
  registrations_[static_cast<std::size_t>(outcome)]->Increment();
}

void ServiceMetrics::CountVerification(VerificationMethod method,
                                       VerificationOutcome outcome) const {
  verifications_[static_cast<std::size_t>(method)][static_cast<std::size_t>(outcome)]->Increment();
}

void ServiceMetrics::CountClientLimit(ApiRoute route, ClientLimitOutcome outcome) const {
  client_limits_[static_cast<std::size_t>(route)][static_cast<std::size_t>(outcome)]->Increment();
}

// Adds a whole batch at once; the counter holds a double, hence the cast.
void ServiceMetrics::CountTraceSpans(lib::trace::SpanOutcome outcome, std::size_t spans) const {
  trace_spans_[static_cast<std::size_t>(outcome)]->Increment(static_cast<double>(spans));
}

// The observer ignores the operation's name and its success flag, so failed computations are timed
// too. Prometheus durations are in seconds: 65 ms is observed as 0.065 and falls under the bound
// 0.075. It points at the histogram and must not be called after this object is gone.
lib::OperationObserver ServiceMetrics::BcryptObserver() const {
  return
      [histogram = &bcrypt_](std::string_view, std::chrono::steady_clock::duration elapsed, bool) {
        histogram->Observe(std::chrono::duration<double>(elapsed).count());
      };
}

// Built by the first call, and C++ makes concurrent first calls wait for that one. The bucket
// lists are globals of this source file, so the first call must not come from the initialiser of a
// global in another file, which could run before they are filled.
ServiceMetrics& Metrics() {
  static ServiceMetrics metrics;
  return metrics;
}

}  // namespace utils
