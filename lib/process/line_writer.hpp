// Lines for one output stream, written by a thread of their own so that a slow, stalled or
// closed reader never holds up the threads that produce them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace lib::process {

// Lines are queued up to a bound in bytes and written in order, whole lines together in one
// write up to PIPE_BUF bytes (a longer line alone). When a line does not fit, it and every line
// after it are dropped until the queue has drained; then the line "N output lines dropped" is
// written, so the gap shows where it happened. A line whose write fails (the reader went away)
// counts as dropped too, with the others of its write. Having written every queued line, the writer
// pauses a moment before it sleeps, so that lines coming close together reach it without a wake-up
// each.
class LineWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 8 * 1024 * 1024;

  // The writer thread starts with the first line and runs for the rest of the process, so a
  // writer must never be destroyed: the process's writers live in static storage.
  explicit LineWriter(int fd, std::size_t capacity = kDefaultCapacity);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Never blocks on the stream. The text goes out exactly as given, line feed included.
  void write(std::string text);

  // Waits until every line queued before the call has been written or dropped, at most for
  // `limit`; false when the limit passed first.
  bool flush(std::chrono::milliseconds limit);

  // Lines lost so far: dropped for want of room, or failed to write.
  std::uint64_t dropped() const;

  // Makes the "N output lines dropped" notice (given without a line feed) into the line written,
  // so that it takes the format of the other lines. Set before the first line.
  void set_notice_format(std::string (*format)(std::string_view notice));

  // After fork() only the forking thread exists in the child: the child starts afresh, with no
  // writer thread and an unlocked queue; what was queued is left to the parent.
  void prepare_fork();
  void after_fork_in_parent();
  void after_fork_in_child();

 private:
  void run();

  const int fd_;
  const std::size_t capacity_;
  std::string (*notice_format_)(std::string_view notice) = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable written_;
  std::deque<std::string> lines_;
  std::size_t queued_bytes_ = 0;
  // Lines taken in so far and lines finished (written, failed or dropped), for flush.
  std::uint64_t taken_ = 0;
  std::uint64_t finished_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_unreported_ = 0;
  bool dropping_ = false;
  bool started_ = false;
  // The writer waits on `queued_` and must be woken for the next line.
  bool asleep_ = false;
};

}  // namespace lib::process
