/*
 * Times a handler chain and, once it has finished, turns the request and its answer into a route
 * label, a method slot and a status slot that index flat arrays of counters. A handler wrapped by
 * route() leaves its number in the answer, and the wrapper from front() reads it back when the
 * chain returns, so route() handlers belong inside the chain given to front(). At exposition a
 * callback in the registry sums the threads' arrays and decodes each index back into labels. The
 * handlers from front() and that callback share ownership of one State.
 */
#include "lib/metrics/http_meter.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/core/single_writer.hpp"
#include "lib/metrics/per_thread.hpp"

namespace lib::metrics {

namespace {

namespace bhttp = boost::beast::http;

constexpr std::array<bhttp::verb, 9> kMethods = {
    bhttp::verb::get,     bhttp::verb::head,    bhttp::verb::post,
    bhttp::verb::put,     bhttp::verb::delete_, bhttp::verb::connect,
    bhttp::verb::options, bhttp::verb::trace,   bhttp::verb::patch,
};
// One past the last entry of kMethods, which is also the position std::find yields on a miss, so
// method_slot() needs no branch for unlisted methods.
constexpr std::size_t kOtherMethod = kMethods.size();
constexpr std::size_t kMethodSlots = kMethods.size() + 1;

// The statuses a handler chain commonly answers with are counted in a table; any other status
// in a map, which is slower but still correct.
constexpr std::array<int, 10> kStatuses = {200, 301, 400, 403, 404, 405, 413, 429, 500, 503};
constexpr std::size_t kStatusSlots = kStatuses.size();

std::size_t method_slot(const http::Request& request) {
  const auto found = std::find(kMethods.begin(), kMethods.end(), request.method());
  return static_cast<std::size_t>(found - kMethods.begin());
}

// Gives kStatusSlots for a status outside the table: 404 gives 4, while 418 gives 10, which is no
// valid column. Callers must compare the result with kStatusSlots before indexing.
std::size_t status_slot(int status) {
  const auto found = std::find(kStatuses.begin(), kStatuses.end(), status);
  return static_cast<std::size_t>(found - kStatuses.begin());
}

std::string_view method_text(std::size_t slot) {
  if (slot == kOtherMethod) return "other";
  return std::string_view(bhttp::to_string(kMethods[slot]));
}

template <class T>
void add_up(std::vector<T>& totals, const std::vector<std::atomic<T>>& counts) {
  // Relaxed loads suffice because each counter stands alone; nothing else is read on the strength
  // of its value. Both vectors must have the same length.
  for (std::size_t i = 0; i < totals.size(); ++i) {
    totals[i] += counts[i].load(std::memory_order_relaxed);
  }
}

}  // namespace

struct HttpMeter::State {
  // One thread's counts. The requests of the common statuses are counted in a table by route,
  // method and status; any other status in a map, which only this thread writes and the
  // exposition reads, under the lock.
  struct ThreadCounts {
    // The vectors get their full size here and are never resized, since atomics cannot be moved.
    // The constructor takes the bounded buckets and adds the unbounded one itself.
    ThreadCounts(std::size_t labels, std::size_t buckets)
        : requests(labels * kMethodSlots * kStatusSlots),
          durations(labels * (buckets + 1)),
          duration_sums(labels) {}

    std::vector<std::atomic<std::uint64_t>> requests;
    // Per route, the requests whose duration fell into each bucket (not cumulative), the last
    // one unbounded.
    std::vector<std::atomic<std::uint64_t>> durations;
    std::vector<std::atomic<double>> duration_sums;
    mutable std::mutex other_mutex;
    std::map<std::tuple<std::size_t, std::size_t, int>, std::uint64_t> other_statuses;
  };

  // The lambda given to counts captures this and runs at a thread's first mine(), after the body
  // below has added the last two labels. The arrays therefore have room for them, and labels must
  // not grow afterwards.
  explicit State(HttpMeterOptions options)
      : requests_name(std::move(options.requests_name)),
        requests_help(std::move(options.requests_help)),
        duration_name(std::move(options.duration_name)),
        duration_help(std::move(options.duration_help)),
        bounds(std::move(options.duration_buckets)),
        labels(std::move(options.route_labels)),
        counts([this] { return std::make_unique<ThreadCounts>(labels.size(), bounds.size()); }) {
    labels.push_back(std::move(options.preflight_label));
    labels.push_back(std::move(options.unrouted_label));
  }

  const std::string requests_name;
  const std::string requests_help;
  const std::string duration_name;
  const std::string duration_help;
  const Buckets bounds;             // of the duration buckets, the unbounded one left out
  std::vector<std::string> labels;  // routes, then preflight, then unrouted
  PerThread<ThreadCounts> counts;

  std::size_t preflight() const { return labels.size() - 2; }
  std::size_t unrouted() const { return labels.size() - 1; }
  std::size_t buckets() const { return bounds.size() + 1; }

  // The route that took the request; an OPTIONS request that none took was answered in front
  // of the router.
  std::size_t label_of(const http::Request& request, const http::Answer& answer) const {
    // Route numbers start at 1, with 0 meaning that no route took the request. With three routes
    // there are five labels: number 3 maps to label 2, an OPTIONS request with 0 to label 3, and
    // anything else, including a number above 3, to label 4.
    const unsigned route = answer.route();
    if (route >= 1 && route <= preflight()) return route - 1;
    if (route == 0 && request.method() == bhttp::verb::options) return preflight();
    return unrouted();
  }

  void record(const http::Request& request, const http::Answer& answer,
              std::chrono::steady_clock::duration elapsed) {
    const std::size_t method = method_slot(request);
    const std::size_t label = label_of(request, answer);
    ThreadCounts& mine = counts.mine();
    const int status = answer.status();
    if (const std::size_t slot = status_slot(status); slot < kStatusSlots) {
      // Row-major index by label, method, status. Label 2, POST (2) and 404 (4) give (2 * 10 + 2)
      // * 10 + 4 = 224; collect() reverses this arithmetic, so the two must change together.
      add_as_only_writer(mine.requests[(label * kMethodSlots + method) * kStatusSlots + slot], 1);
    } else {
      // Unlike the atomics, a map insertion can restructure nodes that collect() is walking, hence
      // the lock. Only an exposition can contend for it.
      std::lock_guard lock(mine.other_mutex);
      ++mine.other_statuses[{label, method, status}];
    }
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // Finds the first bound not below the duration, so bounds are inclusive and must be sorted
    // ascending. With bounds 0.1 and 0.5, a duration of 0.5 falls into bucket 1 and 0.7 into
    // bucket 2, the unbounded one.
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
    add_as_only_writer(mine.durations[label * buckets() + bucket], 1);
    add_as_only_writer(mine.duration_sums[label], seconds);
  }

  prometheus::ClientMetric request_series(std::size_t label, std::size_t method, int status,
                                          std::uint64_t count) const {
    prometheus::ClientMetric series;
    series.label = {{"method", std::string(method_text(method))},
                    {"route", labels[label]},
                    {"status", std::to_string(status)}};
    series.counter.value = static_cast<double>(count);
    return series;
  }

  // Threads keep counting while this runs, so a request being recorded at that moment may already
  // show in one total and not yet in another.
  std::vector<prometheus::MetricFamily> collect() const {
    std::vector<std::uint64_t> requests(labels.size() * kMethodSlots * kStatusSlots);
    std::map<std::tuple<std::size_t, std::size_t, int>, std::uint64_t> other_statuses;
    std::vector<std::uint64_t> durations(labels.size() * buckets());
    std::vector<double> duration_sums(labels.size());
    counts.each([&](const ThreadCounts& thread) {
      add_up(requests, thread.requests);
      add_up(durations, thread.durations);
      add_up(duration_sums, thread.duration_sums);
      std::lock_guard lock(thread.other_mutex);
      for (const auto& [key, count] : thread.other_statuses) other_statuses[key] += count;
    });

    prometheus::MetricFamily counted{
        requests_name, requests_help, prometheus::MetricType::Counter, {}};
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // A combination gets a series only after its first request, which keeps the many unused
      // cells of the table out of the exposition.
      if (requests[i] == 0) continue;
      // Undoes the index built in record(): 224 / 100 is label 2, 224 / 10 % 10 is method 2, and
      // 224 % 10 is status slot 4.
      const std::size_t label = i / (kMethodSlots * kStatusSlots);
      const std::size_t method = i / kStatusSlots % kMethodSlots;
      counted.metric.push_back(
          request_series(label, method, kStatuses[i % kStatusSlots], requests[i]));
    }
    // These cannot duplicate a series from the table, because record() puts a status in the map
    // only when kStatuses lacks it.
    for (const auto& [key, count] : other_statuses) {
      const auto& [label, method, status] = key;
      counted.metric.push_back(request_series(label, method, status, count));
    }

    prometheus::MetricFamily timed{
        duration_name, duration_help, prometheus::MetricType::Histogram, {}};
    for (std::size_t label = 0; label < labels.size(); ++label) {
      prometheus::ClientMetric series;
      series.label = {{"route", labels[label]}};
      std::uint64_t cumulative = 0;
      for (std::size_t bucket = 0; bucket < buckets(); ++bucket) {
        // Prometheus buckets are cumulative while the stored ones are not: counts of 3, 2 and 1
        // are exposed as 3, 5 and 6.
        cumulative += durations[label * buckets() + bucket];
        const double bound =
            bucket < bounds.size() ? bounds[bucket] : std::numeric_limits<double>::infinity();
        series.histogram.bucket.push_back({cumulative, bound});
      }
      // Taken from the running sum rather than a separate counter, so the count always equals the
      // unbounded bucket even while requests are being recorded.
      series.histogram.sample_count = cumulative;
      series.histogram.sample_sum = duration_sums[label];
      timed.metric.push_back(std::move(series));
    }
    return {std::move(counted), std::move(timed)};
  }
};

namespace {

struct Front {
  std::shared_ptr<HttpMeter::State> state;
  http::Handler next;
};

// A coroutine that keeps references to its arguments, so all three must outlive the awaitable. An
// exception from the chain leaves at the co_await and skips record().
boost::asio::awaitable<void> metered(const Front& front, const http::Request& request,
                                     http::Answer& answer) {
  const auto started = std::chrono::steady_clock::now();
  co_await front.next(request, answer);
  front.state->record(request, answer, std::chrono::steady_clock::now() - started);
}

}  // namespace

HttpMeter::HttpMeter(Registry& registry, HttpMeterOptions options)
    : state_(std::make_shared<State>(std::move(options))) {
  // The callback owns a share of the state, so expositions keep working after the meter itself is
  // destroyed.
  registry.collected([state = state_] { return state->collect(); });
}

http::Handler HttpMeter::route(unsigned index, http::Handler handler) const {
  return [index, handler = std::move(handler)](const http::Request& request, http::Answer& answer) {
    // Set before the handler runs, and shifted by one to keep 0 for requests that no route took.
    answer.set_route(index + 1);
    return handler(request, answer);
  };
}

http::Handler HttpMeter::front(http::Handler chain) const {
  // Copies of the returned handler share this one Front. The running coroutine refers to it
  // without owning it, so a copy of the handler must stay alive until the request is done.
  auto front = std::make_shared<const Front>(Front{state_, std::move(chain)});
  return [front](const http::Request& request, http::Answer& answer) {
    return metered(*front, request, answer);
  };
}

std::string_view HttpMeter::route_label(const http::Request& request,
                                        const http::Answer& answer) const {
  // The view points into labels, which does not change after construction.
  return state_->labels[state_->label_of(request, answer)];
}

}  // namespace lib::metrics
