/*
 * Gathers metrics from three sources into one list of families and serializes it as text: the
 * Prometheus registry's own families, those built by callbacks, and single sampled values.
 * Callbacks and sources run inside exposition(), so their cost falls on the exposing thread. The
 * lists of callbacks and samples have no lock, which is why they must be complete before the first
 * exposition.
 */
#include "lib/metrics/registry.hpp"

#include <prometheus/text_serializer.h>

#include <utility>

namespace lib::metrics {

Sampled::Sampled(std::string name, std::string help, Kind kind)
    : name_(std::move(name)), help_(std::move(help)), kind_(kind) {}

void Sampled::set_source(std::function<double()> source) { source_ = std::move(source); }

Registry::Registry() : registry_(std::make_shared<prometheus::Registry>()) {}

prometheus::Family<prometheus::Counter>& Registry::counter(const std::string& name,
                                                           const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(*registry_);
}

prometheus::Family<prometheus::Gauge>& Registry::gauge(const std::string& name,
                                                       const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(*registry_);
}

prometheus::Family<prometheus::Histogram>& Registry::histogram(const std::string& name,
                                                               const std::string& help) {
  return prometheus::BuildHistogram().Name(name).Help(help).Register(*registry_);
}

Sampled& Registry::sampled(std::string name, std::string help, Sampled::Kind kind) {
  // Each Sampled has its own allocation, so the returned reference survives the vector growing.
  sampled_.push_back(std::make_unique<Sampled>(std::move(name), std::move(help), kind));
  return *sampled_.back();
}

void Registry::collected(Collect collect) { collected_.push_back(std::move(collect)); }

std::string Registry::exposition() const {
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  for (const Collect& collect : collected_) {
    for (prometheus::MetricFamily& family : collect()) {
      // A family without series, such as a request counter before the first request, is left out
      // entirely, so no help or type lines appear for it.
      if (!family.metric.empty()) families.push_back(std::move(family));
    }
  }
  for (const std::unique_ptr<Sampled>& series : sampled_) {
    prometheus::ClientMetric metric;
    // The value must go into the member that matches the type given to the family below, because
    // the serializer picks the member by that type.
    if (series->kind() == Sampled::Kind::kCounter) {
      metric.counter.value = series->value();
    } else {
      metric.gauge.value = series->value();
    }
    families.push_back(prometheus::MetricFamily{series->name(),
                                                series->help(),
                                                series->kind() == Sampled::Kind::kCounter
                                                    ? prometheus::MetricType::Counter
                                                    : prometheus::MetricType::Gauge,
                                                {std::move(metric)}});
  }
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace lib::metrics
