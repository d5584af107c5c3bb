/*
 * Keeps the installed backend and sampler in function-local statics, made at first use, beside a
 * plain flag that install() sets last. shutdown() leaves both installed and the flag unchanged, so
 * enabled() stays true after it.
 */
#include "lib/trace/backend.hpp"

#include <utility>

namespace lib::trace {

namespace detail {
bool tracing_on = false;
}

namespace {

std::shared_ptr<Backend>& installed() {
  static std::shared_ptr<Backend> backend;
  return backend;
}

Sampler& installed_sampler() {
  static Sampler sampler;
  return sampler;
}

}  // namespace

void install(std::shared_ptr<Backend> backend, Sampler sampler) {
  installed() = std::move(backend);
  installed_sampler() = sampler;
  detail::tracing_on = installed() != nullptr;
}

Backend& backend() { return *installed(); }

const Sampler& sampler() { return installed_sampler(); }

void shutdown(std::chrono::steady_clock::time_point deadline) {
  if (installed()) installed()->shutdown(deadline);
}

}  // namespace lib::trace
