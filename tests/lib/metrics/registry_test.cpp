#include "lib/metrics/registry.hpp"

#include <gtest/gtest.h>

#include "lib/metrics/gauge_hold.hpp"
#include "tests/support/exposition.hpp"

namespace lib::metrics {
namespace {

using test::Samples;

TEST(MetricsRegistry, ExposesFamiliesAndSampledSeriesWithHelpAndType) {
  Registry registry;
  registry.counter("requests_total", "Requests.").Add({{"route", "/a"}}).Increment(3);
  registry.gauge("waiting", "Waiting.").Add({}).Set(2);
  registry.histogram("duration_seconds", "Durations.").Add({}, Buckets{0.1, 1}).Observe(0.5);
  Sampled& open = registry.sampled("open", "Open things.", Sampled::Kind::kGauge);
  registry.sampled("dropped_total", "Dropped things.", Sampled::Kind::kCounter).set_source([] {
    return 7.0;
  });
  open.set_source([] { return 4.0; });
  registry.sampled("unset", "Nobody keeps it.", Sampled::Kind::kGauge);

  const std::string text = registry.exposition();
  for (const char* line :
       {"# HELP requests_total Requests.\n# TYPE requests_total counter\n",
        "# TYPE waiting gauge\n", "# TYPE duration_seconds histogram\n",
        "# HELP open Open things.\n# TYPE open gauge\n", "# TYPE dropped_total counter\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  const auto samples = Samples(text);
  EXPECT_EQ(samples.at("requests_total{route=\"/a\"}"), 3);
  EXPECT_EQ(samples.at("waiting"), 2);
  EXPECT_EQ(samples.at("duration_seconds_count"), 1);
  EXPECT_EQ(samples.at("duration_seconds_bucket{le=\"0.1\"}"), 0);
  EXPECT_EQ(samples.at("duration_seconds_bucket{le=\"1\"}"), 1);
  EXPECT_EQ(samples.at("duration_seconds_bucket{le=\"+Inf\"}"), 1);
  EXPECT_EQ(samples.at("open"), 4);
  EXPECT_EQ(samples.at("dropped_total"), 7);
  EXPECT_EQ(samples.at("unset"), 0);
}

TEST(MetricsRegistry, SampledSeriesAreReadAtEachExposition) {
  Registry registry;
  double value = 1;
  registry.sampled("figure", "A figure.", Sampled::Kind::kGauge).set_source([&] { return value; });
  EXPECT_EQ(Samples(registry.exposition()).at("figure"), 1);
  value = 5;
  EXPECT_EQ(Samples(registry.exposition()).at("figure"), 5);
}

TEST(MetricsRegistry, RegisteringANameTwiceGivesTheSameFamily) {
  Registry registry;
  auto& first = registry.counter("things_total", "Things.");
  auto& second = registry.counter("things_total", "Things.");
  EXPECT_EQ(&first, &second);
}

TEST(GaugeHold, RaisesTheGaugeForItsLifetime) {
  Registry registry;
  prometheus::Gauge& gauge = registry.gauge("busy", "Busy.").Add({});
  {
    const GaugeHold one(gauge);
    const GaugeHold two(gauge);
    EXPECT_EQ(gauge.Value(), 2);
  }
  EXPECT_EQ(gauge.Value(), 0);
}

}  // namespace
}  // namespace lib::metrics
