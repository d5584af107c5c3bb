// Changes to an atomic that only the calling thread ever writes, such as a count kept apart for
// each event loop: a plain load and store, where a read-modify-write would take a locked
// instruction. Readers on other threads still see each store whole, as atomics guarantee.
#pragma once

#include <atomic>
#include <type_traits>

namespace lib {

template <class T>
void add_as_only_writer(std::atomic<T>& value, std::type_identity_t<T> amount) {
  value.store(value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

template <class T>
void subtract_as_only_writer(std::atomic<T>& value, std::type_identity_t<T> amount) {
  value.store(value.load(std::memory_order_relaxed) - amount, std::memory_order_relaxed);
}

}  // namespace lib
