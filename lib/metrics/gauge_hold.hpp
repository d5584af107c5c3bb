// Holds a gauge one higher for as long as the holder lives, for counts of things in progress.
#pragma once

#include <prometheus/gauge.h>

namespace lib::metrics {

class GaugeHold {
 public:
  explicit GaugeHold(prometheus::Gauge& gauge) : gauge_(gauge) { gauge_.Increment(); }
  ~GaugeHold() { gauge_.Decrement(); }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;

 private:
  prometheus::Gauge& gauge_;
};

}  // namespace lib::metrics
