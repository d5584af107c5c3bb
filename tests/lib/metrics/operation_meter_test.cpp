#include "lib/metrics/operation_meter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/exposition.hpp"

namespace lib::metrics {
namespace {

using std::chrono::milliseconds;
using test::Samples;

TEST(OperationMeter, TimesEachOperationByItsLowerCaseNameAndCountsFailures) {
  Registry registry;
  auto& durations = registry.histogram("op_seconds", "Durations.");
  auto& failures = registry.counter("op_failures_total", "Failures.");
  const OperationMeter store_a(durations, failures, {{"store", "a"}}, Buckets{0.005, 1});
  const OperationMeter store_b(durations, failures, {{"store", "b"}}, Buckets{0.005, 1});
  const OperationObserver a = store_a.observer();
  a("GET", milliseconds(2), false);
  a("GET", milliseconds(20), true);
  a("get", milliseconds(1), false);
  a("PING", milliseconds(1), true);
  store_b.observer()("find", milliseconds(3), false);

  const auto samples = Samples(registry.exposition());
  EXPECT_EQ(samples.at(R"(op_seconds_count{operation="get",store="a"})"), 3);
  EXPECT_EQ(samples.at(R"(op_seconds_bucket{operation="get",store="a",le="0.005"})"), 2);
  EXPECT_EQ(samples.at(R"(op_failures_total{operation="get",store="a"})"), 1);
  EXPECT_EQ(samples.at(R"(op_failures_total{operation="ping",store="a"})"), 1);
  EXPECT_EQ(samples.at(R"(op_seconds_count{operation="find",store="b"})"), 1);
  EXPECT_EQ(samples.at(R"(op_failures_total{operation="find",store="b"})"), 0);
  EXPECT_EQ(samples.count(R"(op_seconds_count{operation="GET",store="a"})"), 0u);
}

TEST(OperationMeter, DeclaredOperationsAreExposedAtZero) {
  Registry registry;
  const OperationMeter meter(registry.histogram("op_seconds", "D."),
                             registry.counter("op_failures_total", "F."), {{"store", "a"}},
                             Buckets{1});
  meter.declare("find");
  const auto samples = Samples(registry.exposition());
  EXPECT_EQ(samples.at(R"(op_seconds_count{operation="find",store="a"})"), 0);
  EXPECT_EQ(samples.at(R"(op_failures_total{operation="find",store="a"})"), 0);
}

TEST(OperationMeter, ObserversOnManyThreadsLoseNothing) {
  Registry registry;
  const OperationMeter meter(registry.histogram("op_seconds", "D."),
                             registry.counter("op_failures_total", "F."), {}, Buckets{1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([observer = meter.observer(), t] {
      for (int i = 0; i < 1000; ++i) observer(t % 2 ? "GET" : "SET", milliseconds(0), i % 4 == 0);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const auto samples = Samples(registry.exposition());
  EXPECT_EQ(samples.at(R"(op_seconds_count{operation="get"})"), 4000);
  EXPECT_EQ(samples.at(R"(op_seconds_count{operation="set"})"), 4000);
  EXPECT_EQ(samples.at(R"(op_failures_total{operation="get"})"), 1000);
}

}  // namespace
}  // namespace lib::metrics
