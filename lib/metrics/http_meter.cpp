#include "lib/metrics/http_meter.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string_view>
#include <utility>

namespace lib::metrics {

namespace {

namespace bhttp = boost::beast::http;

constexpr std::array<bhttp::verb, 9> kMethods = {
    bhttp::verb::get,     bhttp::verb::head,    bhttp::verb::post,
    bhttp::verb::put,     bhttp::verb::delete_, bhttp::verb::connect,
    bhttp::verb::options, bhttp::verb::trace,   bhttp::verb::patch,
};
constexpr std::size_t kOtherMethod = kMethods.size();
constexpr std::size_t kMethodSlots = kMethods.size() + 1;

// The statuses a handler chain commonly answers with get a resolved child per route and method;
// any other status is looked up in its family, which is slower but still correct.
constexpr std::array<int, 10> kStatuses = {200, 301, 400, 403, 404, 405, 413, 429, 500, 503};
constexpr std::size_t kStatusSlots = kStatuses.size();

std::size_t method_slot(const http::Request& request) {
  const auto found = std::find(kMethods.begin(), kMethods.end(), request.method());
  return static_cast<std::size_t>(found - kMethods.begin());
}

std::size_t status_slot(int status) {
  const auto found = std::find(kStatuses.begin(), kStatuses.end(), status);
  return static_cast<std::size_t>(found - kStatuses.begin());
}

std::string_view method_text(std::size_t slot) {
  if (slot == kOtherMethod) return "other";
  return std::string_view(bhttp::to_string(kMethods[slot]));
}

}  // namespace

struct HttpMeter::State {
  prometheus::Family<prometheus::Counter>* requests = nullptr;
  std::vector<std::string> labels;  // routes, then preflight, then unrouted
  std::vector<prometheus::Histogram*> durations;
  // One child per label, method and common status, created on first use.
  std::unique_ptr<std::atomic<prometheus::Counter*>[]> counters;

  std::size_t preflight() const { return labels.size() - 2; }
  std::size_t unrouted() const { return labels.size() - 1; }

  prometheus::Counter& child(std::size_t label, std::size_t method, int status) const {
    return requests->Add({{"route", labels[label]},
                          {"method", std::string(method_text(method))},
                          {"status", std::to_string(status)}});
  }

  prometheus::Counter& counter(std::size_t label, std::size_t method, int status) const {
    const std::size_t slot = status_slot(status);
    if (slot == kStatusSlots) return child(label, method, status);
    std::atomic<prometheus::Counter*>& cell =
        counters[(label * kMethodSlots + method) * kStatusSlots + slot];
    prometheus::Counter* resolved = cell.load(std::memory_order_acquire);
    if (resolved == nullptr) {
      // Racing threads get the same child from the family.
      resolved = &child(label, method, status);
      cell.store(resolved, std::memory_order_release);
    }
    return *resolved;
  }

  void record(const http::Request& request, const http::Answer& answer,
              std::chrono::steady_clock::duration elapsed) const {
    const std::size_t method = method_slot(request);
    const unsigned route = answer.route();
    std::size_t label = route >= 1 && route <= preflight() ? route - 1 : unrouted();
    if (route == 0 && request.method() == bhttp::verb::options) label = preflight();
    counter(label, method, answer.status()).Increment();
    durations[label]->Observe(std::chrono::duration<double>(elapsed).count());
  }
};

namespace {

struct Front {
  std::shared_ptr<const HttpMeter::State> state;
  http::Handler next;
};

// Takes the chain by shared pointer so the coroutine frame keeps it alive on its own.
boost::asio::awaitable<void> metered(std::shared_ptr<const Front> front,
                                     const http::Request& request, http::Answer& answer) {
  const auto started = std::chrono::steady_clock::now();
  co_await front->next(request, answer);
  front->state->record(request, answer, std::chrono::steady_clock::now() - started);
}

}  // namespace

HttpMeter::HttpMeter(Registry& registry, HttpMeterOptions options)
    : state_(std::make_shared<State>()) {
  state_->requests = &registry.counter(options.requests_name, options.requests_help);
  state_->labels = std::move(options.route_labels);
  state_->labels.push_back(std::move(options.preflight_label));
  state_->labels.push_back(std::move(options.unrouted_label));
  auto& durations = registry.histogram(options.duration_name, options.duration_help);
  for (const std::string& label : state_->labels) {
    state_->durations.push_back(&durations.Add({{"route", label}}, options.duration_buckets));
  }
  const std::size_t cells = state_->labels.size() * kMethodSlots * kStatusSlots;
  state_->counters = std::make_unique<std::atomic<prometheus::Counter*>[]>(cells);
}

http::Handler HttpMeter::route(unsigned index, http::Handler handler) const {
  return [index, handler = std::move(handler)](const http::Request& request, http::Answer& answer) {
    answer.set_route(index + 1);
    return handler(request, answer);
  };
}

http::Handler HttpMeter::front(http::Handler chain) const {
  auto front = std::make_shared<const Front>(Front{state_, std::move(chain)});
  return [front](const http::Request& request, http::Answer& answer) {
    return metered(front, request, answer);
  };
}

}  // namespace lib::metrics
