// The process's event loops: one io_context per I/O thread, each run by exactly one thread, so
// that the work of one connection never crosses threads and needs no strand or lock.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <vector>

namespace lib::async {

class Loops {
 public:
  // At least one loop, whatever `count` says.
  explicit Loops(std::size_t count);
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& operator[](std::size_t index) { return *contexts_[index]; }

  // Runs every loop on a thread of its own, the first one on the calling thread, and returns
  // once all of them have stopped. A loop without work keeps waiting for some until stop().
  void run();

  // Stops every loop; callable from any thread. Work still queued stays queued until the loops
  // are destroyed.
  void stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
};

}  // namespace lib::async
