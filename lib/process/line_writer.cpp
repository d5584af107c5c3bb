#include "lib/process/line_writer.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace lib::process {

namespace {

// The one write loop of the process's output: all of bytes, or false once the stream fails.
// A stream left non-blocking by whoever opened it is waited on rather than spun on.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return false;
  }
  return true;
}

// At most this much later than its caller's write does a line reach the stream.
constexpr auto kGatherPause = std::chrono::milliseconds(1);

}  // namespace

LineWriter::LineWriter(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {}

void LineWriter::write(std::string text) {
  std::unique_lock lock(mutex_);
  if (!started_) {
    // Without a thread to be had, lines wait in the queue and the next one tries again.
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (const std::system_error&) {
    }
  }
  ++taken_;
  if (dropping_ || queued_bytes_ + text.size() > capacity_) {
    dropping_ = true;
    ++finished_;
    ++dropped_;
    ++dropped_unreported_;
  } else {
    queued_bytes_ += text.size();
    lines_.push_back(std::move(text));
  }
  // Also after a drop: an idle writer then has a notice to write. A writer that is awake, or
  // pausing before it sleeps, takes the line without being woken.
  const bool wake = asleep_;
  asleep_ = false;
  lock.unlock();
  if (wake) queued_.notify_one();
}

void LineWriter::run() {
  std::unique_lock lock(mutex_);
  const auto pending = [this] { return !lines_.empty() || dropped_unreported_ > 0; };
  for (;;) {
    if (!pending()) {
      // Under load lines come closer together than a wake-up costs: the pause lets the ones of
      // the next moment gather, taken without waking the writer once each.
      lock.unlock();
      std::this_thread::sleep_for(kGatherPause);
      lock.lock();
      if (!pending()) {
        asleep_ = true;
        queued_.wait(lock, pending);
      }
    }
    if (!lines_.empty()) {
      // Whole lines together up to what one write to a pipe keeps in one piece, so that a
      // reader sharing the pipe with another stream still never sees lines mixed.
      std::string batch = std::move(lines_.front());
      lines_.pop_front();
      std::uint64_t count = 1;
      while (!lines_.empty() && batch.size() + lines_.front().size() <= PIPE_BUF) {
        batch += lines_.front();
        lines_.pop_front();
        ++count;
      }
      queued_bytes_ -= batch.size();
      lock.unlock();
      const bool written = write_all(fd_, batch);
      lock.lock();
      finished_ += count;
      if (!written) {
        dropped_ += count;
        dropped_unreported_ += count;
      }
    }
    if (lines_.empty() && dropped_unreported_ > 0) {
      const std::string count = std::to_string(std::exchange(dropped_unreported_, 0));
      const std::string notice = notice_format_ ? notice_format_(count + " output lines dropped")
                                                : count + " output lines dropped\n";
      dropping_ = false;
      lock.unlock();
      write_all(fd_, notice);
      lock.lock();
    }
    written_.notify_all();
  }
}

bool LineWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = taken_;
  return written_.wait_for(lock, limit, [this, target] { return finished_ >= target; });
}

std::uint64_t LineWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void LineWriter::set_notice_format(std::string (*format)(std::string_view notice)) {
  std::lock_guard lock(mutex_);
  notice_format_ = format;
}

void LineWriter::prepare_fork() { mutex_.lock(); }

void LineWriter::after_fork_in_parent() { mutex_.unlock(); }

void LineWriter::after_fork_in_child() {
  // The parent's writer thread may have been waiting on these; in the child nobody is, so they
  // are made anew rather than signalled.
  new (&queued_) std::condition_variable;
  new (&written_) std::condition_variable;
  lines_.clear();
  queued_bytes_ = 0;
  finished_ = taken_;
  started_ = false;
  asleep_ = false;
  mutex_.unlock();
}

}  // namespace lib::process
