/*
 * Checks the service's metrics through the text they are exposed as. The first test reads a fresh
 * ServiceMetrics and expects every listed series to be there at zero; the second records events
 * and sets sources, then reads the same kind of text back. Both hand the text to Samples and look
 * values up by the full series name, labels included, so a renamed label fails a lookup just as a
 * wrong value does. Each test builds its own ServiceMetrics and relies on counts starting at zero
 * in it.
 */
#include "utils/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/exposition.hpp"

namespace utils {
namespace {

using test::Samples;

TEST(ServiceMetrics, EveryFamilyHasItsNameTypeAndLabels) {
  const ServiceMetrics metrics;
  const std::string text = metrics.Exposition();
  // The type lines are searched for as plain substrings, so neither their order nor the text
  // between them matters here.
  for (const char* type_line : {
           "# TYPE account_http_request_duration_seconds histogram",
           "# TYPE account_registrations_waiting gauge",
           "# TYPE account_registrations_total counter",
           "# TYPE account_verifications_total counter",
           "# TYPE account_store_operation_duration_seconds histogram",
           "# TYPE account_store_failures_total counter",
           "# TYPE account_bcrypt_duration_seconds histogram",
           "# TYPE account_http_connections_open gauge",
           "# TYPE account_output_lines_dropped_total counter",
           "# TYPE account_http_connections_refused_total counter",
           "# TYPE account_redis_failovers_total counter",
           "# TYPE account_redis_sentinel_reconnects_total counter",
       }) {
    EXPECT_NE(text.find(type_line), std::string::npos) << type_line;
  }
  const auto samples = Samples(text);
  // These are the sample names, not the family names: a histogram has no sample under its bare
  // name, so its _count stands for it. Families with several labels are checked by a selection of
  // their combinations.
  for (
      const char* series : {
          R"(account_http_request_duration_seconds_count{route="/account/register"})",
          R"(account_http_request_duration_seconds_count{route="/account/register/verifyAccountOTP"})",
          R"(account_http_request_duration_seconds_count{route="/account/register/verifyAccountJWT"})",
          R"(account_http_request_duration_seconds_count{route="/test"})",
          R"(account_http_request_duration_seconds_count{route="preflight"})",
          R"(account_http_request_duration_seconds_count{route="none"})",
          R"(account_registrations_total{outcome="stored"})",
          R"(account_registrations_total{outcome="refused"})",
          R"(account_registrations_total{outcome="failed"})",
          R"(account_registrations_total{outcome="abandoned"})",
          R"(account_registrations_total{outcome="busy"})",
          R"(account_verifications_total{method="link",outcome="verified"})",
          R"(account_verifications_total{method="passcode",outcome="attempts_exceeded"})",
          R"(account_store_operation_duration_seconds_count{operation="find",store="mongodb"})",
          R"(account_store_failures_total{operation="get",store="redis"})",
          "account_bcrypt_duration_seconds_count",
          "account_registrations_waiting",
          "account_http_connections_open",
          "account_output_lines_dropped_total",
          R"(account_http_connections_refused_total{reason="per_client"})",
          "account_redis_failovers_total",
          "account_redis_sentinel_reconnects_total",
      }) {
    // Presence is asserted first, so at() is asked only for a key that exists and a missing series
    // is reported by name. A series that appeared only with its first event would fail here.
    ASSERT_TRUE(samples.contains(series)) << series;
    EXPECT_EQ(samples.at(series), 0) << series;
  }
}

TEST(ServiceMetrics, OutcomesObserversAndSourcesReachTheirSeries) {
  const ServiceMetrics metrics;
  // Counted twice, so that the 2 expected below tells a count from a mere mark that something
  // happened.
  metrics.CountRegistration(RegistrationOutcome::kRefused);
  metrics.CountRegistration(RegistrationOutcome::kRefused);
  metrics.CountVerification(VerificationMethod::kPasscode, VerificationOutcome::kAttemptsExceeded);
  metrics.CountVerification(VerificationMethod::kLink, VerificationOutcome::kVerified);
  // The last argument marks a failure: true here gives the insert series of the failures family
  // its 1. The operation name becomes a label.
  metrics.MongoObserver()("insert", std::chrono::milliseconds(3), true);
  metrics.RedisObserver()("GET", std::chrono::milliseconds(1), false);
  metrics.BcryptObserver()("hash", std::chrono::milliseconds(60), false);
  // A gauge or counter with a source shows what the function returns. The five sources return five
  // different numbers, so two series wired to each other's source could not pass.
  metrics.ConnectionsOpen().set_source([] { return 3.0; });
  metrics.OutputLinesDropped().set_source([] { return 9.0; });
  metrics.RedisSentinelReconnects().set_source([] { return 6.0; });
  metrics.ConnectionsRefusedPerClient().set_source([] { return 4.0; });
  metrics.RedisFailovers().set_source([] { return 2.0; });
  metrics.RegistrationsWaiting().Increment();

  // Rendered once, after all events and sources are in place; the expectations below read this one
  // snapshot.
  const auto samples = Samples(metrics.Exposition());
  EXPECT_EQ(samples.at(R"(account_registrations_total{outcome="refused"})"), 2);
  // The neighbouring outcome must stay at 0, which shows that the two refusals did not land in
  // another label's series.
  EXPECT_EQ(samples.at(R"(account_registrations_total{outcome="stored"})"), 0);
  EXPECT_EQ(
      samples.at(R"(account_verifications_total{method="passcode",outcome="attempts_exceeded"})"),
      1);
  EXPECT_EQ(samples.at(R"(account_verifications_total{method="link",outcome="verified"})"), 1);
  EXPECT_EQ(samples.at(R"(account_verifications_total{method="passcode",outcome="verified"})"), 0);
  EXPECT_EQ(samples.at(R"(account_store_failures_total{operation="insert",store="mongodb"})"), 1);
  // The observer was given "GET", yet the label reads "get": command names are lowered on their
  // way into the series.
  EXPECT_EQ(samples.at(
                R"(account_store_operation_duration_seconds_count{operation="get",store="redis"})"),
            1);
  EXPECT_EQ(samples.at("account_bcrypt_duration_seconds_count"), 1);
  EXPECT_EQ(samples.at("account_http_connections_open"), 3);
  EXPECT_EQ(samples.at("account_output_lines_dropped_total"), 9);
  EXPECT_EQ(samples.at(R"(account_http_connections_refused_total{reason="per_client"})"), 4);
  EXPECT_EQ(samples.at("account_redis_failovers_total"), 2);
  EXPECT_EQ(samples.at("account_redis_sentinel_reconnects_total"), 6);
  EXPECT_EQ(samples.at("account_registrations_waiting"), 1);
}

}  // namespace
}  // namespace utils
