#include "lib/async/io.hpp"

#include <algorithm>
#include <thread>

namespace lib::async {

Loops::Loops(std::size_t count) {
  count = std::max<std::size_t>(1, count);
  contexts_.reserve(count);
  guards_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Concurrency hint 1: each context is run by one thread only, so Asio may skip the locking
    // it would otherwise need between threads of one context.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
  }
}

void Loops::run() {
  std::vector<std::thread> threads;
  threads.reserve(contexts_.size() - 1);
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads.emplace_back([context = contexts_[i].get()] { context->run(); });
  }
  contexts_.front()->run();
  for (std::thread& thread : threads) thread.join();
}

void Loops::stop() {
  for (const auto& context : contexts_) context->stop();
}

}  // namespace lib::async
