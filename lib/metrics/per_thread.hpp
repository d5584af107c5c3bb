// Values that every thread keeps apart, so that counting on one event loop never writes a cache
// line that another loop's thread writes too; whoever reads them adds them up.
//
// Each thread's value is made on its first use and lives as long as the PerThread, past the end
// of its thread. Only its own thread writes it, so a counter in it is advanced with
// `add_as_only_writer`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace lib::metrics {

template <class T>
class PerThread {
 public:
  // `make` builds a thread's value on the thread's first call of mine().
  template <class Make>
  explicit PerThread(Make make) : make_(std::move(make)), id_(next_id()) {}
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // The calling thread's value. A thread remembers the last PerThread it used, so the common
  // case (one per process) takes no lock after the first call.
  T& mine() {
    thread_local Last last;
    if (last.id == id_) return *last.value;
    std::lock_guard lock(mutex_);
    std::unique_ptr<T>& value = values_[std::this_thread::get_id()];
    if (!value) value = make_();
    last = Last{id_, value.get()};
    return *value;
  }

  // Calls fn with every thread's value, while no thread can make a new one.
  template <class F>
  void each(F fn) const {
    std::lock_guard lock(mutex_);
    for (const auto& [thread, value] : values_) fn(static_cast<const T&>(*value));
  }

 private:
  struct Last {
    std::uint64_t id = 0;
    T* value = nullptr;
  };

  static std::uint64_t next_id() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
  }

  std::function<std::unique_ptr<T>()> make_;
  // Never reused, so that a thread's memory of a destroyed PerThread cannot match a new one
  // made at the same address.
  const std::uint64_t id_;
  mutable std::mutex mutex_;
  std::map<std::thread::id, std::unique_ptr<T>> values_;
};

}  // namespace lib::metrics
