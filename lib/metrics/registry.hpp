// The metrics of a process: counter, gauge and histogram families registered once by name,
// series and families whose values another module keeps and that are read when the metrics are
// exposed, and the Prometheus text exposition (format 0.0.4) of all of them.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lib::metrics {

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

using Buckets = std::vector<double>;

// A single series without labels whose value is read from its source at each exposition, on
// the exposing thread, so the source must be safe to call from any thread. It is set before
// the metrics are first exposed; without one the series reads 0.
class Sampled {
 public:
  enum class Kind { kCounter, kGauge };

  Sampled(std::string name, std::string help, Kind kind);

  void set_source(std::function<double()> source);

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  Kind kind() const { return kind_; }
  double value() const { return source_ ? source_() : 0.0; }

 private:
  std::string name_;
  std::string help_;
  Kind kind_;
  std::function<double()> source_;
};

class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  prometheus::Family<prometheus::Counter>& counter(const std::string& name,
                                                   const std::string& help);
  prometheus::Family<prometheus::Gauge>& gauge(const std::string& name, const std::string& help);
  prometheus::Family<prometheus::Histogram>& histogram(const std::string& name,
                                                       const std::string& help);

  // Registered before serving; the reference stays valid as long as the registry.
  Sampled& sampled(std::string name, std::string help, Sampled::Kind kind);

  // Families another module builds from its own values at each exposition, on the exposing
  // thread. Registered before serving; their names must differ from every other family's.
  using Collect = std::function<std::vector<prometheus::MetricFamily>()>;
  void collected(Collect collect);

  // Every family with at least one series, grouped by kind as the registry collects them, then
  // the collected families, then the sampled series.
  std::string exposition() const;

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  std::vector<Collect> collected_;
  std::vector<std::unique_ptr<Sampled>> sampled_;
};

}  // namespace lib::metrics
