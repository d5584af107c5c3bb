/*
 * Spans move from take() into a queue under one mutex, and the thread in run() moves them out in
 * batches, encodes them and posts them. That thread wakes when the schedule delay passes, when a
 * full batch is waiting or when shutdown() sets `stopping`. The mutex is released while a body is
 * encoded or posted, so take() does not wait on the network. Each span ends up counted as sent,
 * failed or dropped.
 */
#include "lib/trace/batch_exporter.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "lib/trace/otlp_json.hpp"
#include "lib/trace/otlp_protobuf.hpp"

namespace lib::trace {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kFirstRetryPause{500};
constexpr milliseconds kLongestRetryPause{5000};

bool retried(int status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

// The pause before retry number `retry` (1-based): doubling from the first, with jitter in its
// upper half so that instances restarted together do not retry together.
milliseconds backoff(int retry) {
  milliseconds pause = kFirstRetryPause;
  // Retry 1 draws from 250 to 500 ms and retry 3 from 1000 to 2000; retry 5 doubles to 8000, is
  // cut to 5000 and draws from 2500 to 5000.
  for (int i = 1; i < retry && pause < kLongestRetryPause; ++i) pause *= 2;
  pause = std::min(pause, kLongestRetryPause);
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> spread(pause.count() / 2, pause.count());
  return milliseconds(spread(random));
}

}  // namespace

struct BatchExporter::State {
  ExporterOptions options;
  std::unique_ptr<OtlpSender> sender;

  std::mutex mutex;
  std::condition_variable wake;
  std::vector<SpanData> queue;
  bool stopping = false;
  bool closed = false;
  Clock::time_point flush_deadline = Clock::time_point::max();
  std::thread thread;

  // The exporter's thread calls this with the mutex held, so the callback must not call take() or
  // shutdown() on the same exporter.
  void count(SpanOutcome outcome, std::size_t spans) const {
    if (spans != 0 && options.counted) options.counted(outcome, spans);
  }

  std::string body_of(std::span<const SpanData> spans) const {
    return options.protocol == Protocol::kJson ? encode_json(options.resource, spans)
                                               : encode_protobuf(options.resource, spans);
  }

  // The time limit of a batch started now: its own, or the flush's at shutdown when earlier.
  Clock::time_point limit_from(Clock::time_point started, std::unique_lock<std::mutex>&) const {
    return std::min(started + options.batch.export_timeout, flush_deadline);
  }

  // Sends one batch's body with its retries; the lock is held only between the attempts.
  bool send(const std::string& body, Clock::time_point started,
            std::unique_lock<std::mutex>& lock) {
    for (int retry = 1;; ++retry) {
      // Worked out anew for each attempt, because shutdown() may have brought the deadline forward
      // while the lock was released.
      const Clock::time_point limit = limit_from(started, lock);
      const Clock::time_point now = Clock::now();
      if (now >= limit) return false;
      const auto left = std::chrono::duration_cast<milliseconds>(limit - now);
      lock.unlock();
      const Delivery delivery = sender->post(body, std::min(options.request_timeout, left));
      lock.lock();
      if (delivery.status >= 200 && delivery.status < 300) return true;
      if (!retried(delivery.status)) return false;
      const milliseconds pause =
          delivery.retry_after ? std::chrono::duration_cast<milliseconds>(*delivery.retry_after)
                               : backoff(retry);
      const Clock::time_point resume = Clock::now() + pause;
      // A pause that would outlast the limit fails the batch now instead of waiting for nothing.
      if (resume >= limit_from(started, lock)) return false;
      // A wake-up from take() leaves the predicate false and the wait goes on. If shutdown() moves
      // the limit before `resume`, the wait ends early: with 4 s still to pause and a deadline 1 s
      // away, the next attempt starts at once.
      wake.wait_until(lock, resume, [&] { return resume >= limit_from(started, lock); });
    }
  }

  // Takes the next batch off the queue and sends it; the lock is held on return.
  void export_batch(std::unique_lock<std::mutex>& lock) {
    const std::size_t size = std::min(queue.size(), options.batch.max_batch);
    std::vector<SpanData> batch(std::make_move_iterator(queue.begin()),
                                std::make_move_iterator(queue.begin() + size));
    queue.erase(queue.begin(), queue.begin() + size);
    const Clock::time_point started = Clock::now();
    lock.unlock();
    const std::string body = body_of(batch);
    lock.lock();
    const bool sent = send(body, started, lock);
    count(sent ? SpanOutcome::kSent : SpanOutcome::kFailed, batch.size());
  }

  void run() {
    std::unique_lock lock(mutex);
    Clock::time_point next = Clock::now() + options.batch.schedule_delay;
    while (!stopping) {
      wake.wait_until(lock, next,
                      [&] { return stopping || queue.size() >= options.batch.max_batch; });
      if (stopping) break;
      if (!queue.empty()) export_batch(lock);
      // With another full batch queued, the next wait returns immediately; otherwise the delay is
      // counted from the end of this export.
      if (queue.size() < options.batch.max_batch) {
        next = Clock::now() + options.batch.schedule_delay;
      }
    }
    while (!queue.empty() && Clock::now() < flush_deadline) export_batch(lock);
    // Set under the same hold of the lock as the loop's last test, so a racing take() either
    // queued its span in time to be counted here or sees `closed` and counts it itself. Until
    // then, spans taken during the flush are still accepted.
    closed = true;
    count(SpanOutcome::kDropped, queue.size());
    queue.clear();
  }
};

Result<std::shared_ptr<BatchExporter>> BatchExporter::start(ExporterOptions options) {
  options.sender.content_type =
      options.protocol == Protocol::kJson ? "application/json" : "application/x-protobuf";
  Result<std::unique_ptr<OtlpSender>> sender = OtlpSender::create(options.sender);
  if (!sender) return sender.error();
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  // A batch larger than the queue could never fill and wake the thread: max_batch 512 with
  // max_queue 100 becomes 100. The floor of 1 keeps export_batch() from taking nothing off the
  // queue for ever.
  state->options.batch.max_batch = std::max<std::size_t>(
      1, std::min(state->options.batch.max_batch, state->options.batch.max_queue));
  state->sender = std::move(*sender);
  state->queue.reserve(state->options.batch.max_queue);
  // Started last, since run() uses the options, sender and queue at once.
  state->thread = std::thread([raw = state.get()] { raw->run(); });
  return std::shared_ptr<BatchExporter>(new BatchExporter(std::move(state)));
}

BatchExporter::BatchExporter(std::shared_ptr<State> state) : state_(std::move(state)) {}

// With a deadline of now, queued spans are dropped, though the join still waits for a POST under
// way.
BatchExporter::~BatchExporter() { shutdown(Clock::now()); }

void BatchExporter::take(SpanData span) {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  if (state.closed || state.queue.size() >= state.options.batch.max_queue) {
    lock.unlock();
    state.count(SpanOutcome::kDropped, 1);
    return;
  }
  state.queue.push_back(std::move(span));
  // Equality notifies once as the size is reached, not again for each span beyond it.
  const bool full_batch = state.queue.size() == state.options.batch.max_batch;
  lock.unlock();
  if (full_batch) state.wake.notify_all();
}

void BatchExporter::shutdown(Clock::time_point deadline) {
  State& state = *state_;
  {
    const std::lock_guard lock(state.mutex);
    // Once the thread has been joined, a later call, such as the destructor's, does nothing.
    if (!state.thread.joinable()) return;
    state.stopping = true;
    state.flush_deadline = std::min(state.flush_deadline, deadline);
  }
  state.wake.notify_all();
  if (state.thread.get_id() != std::this_thread::get_id()) state.thread.join();
}

}  // namespace lib::trace
