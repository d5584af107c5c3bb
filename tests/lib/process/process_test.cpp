/*
 * Drives the output side of a process: the queueing LineWriter, the escaping of log details, the
 * print and log functions above it, and the two ways to stop. The LineWriter tests put a pipe
 * behind the writer and play its reader, which may stall, read slowly or be gone. What arrives is
 * then matched with what was written and with the count of dropped lines. Output tests capture the
 * standard streams and flush before looking, since lines are queued first. The stops end the
 * process, so they run as death tests in a child.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/process/line_writer.hpp"
#include "lib/process/logger.hpp"
#include "lib/process/output.hpp"
#include "lib/process/streams.hpp"

namespace {

using namespace std::chrono_literals;
using lib::process::LineWriter;

// The ends stay -1 when no pipe could be made, which the LineWriter tests check first. Nothing
// closes them on destruction, because a leaked writer outlives the Pipe and still has write_end.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  // Fills the pipe with "filler" lines until it takes no more, as a reader that stalled would.
  void fill() {
    // Non-blocking mode lets the loop end when the pipe is full instead of hanging. The old flags
    // are put back afterwards so that the writer meets an ordinary blocking pipe.
    const int flags = ::fcntl(write_end, F_GETFL);
    ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    // Seven bytes are far below PIPE_BUF, so such a write goes in whole or not at all and no
    // partial "filler" is left.
    while (::write(write_end, "filler\n", 7) == 7) {
    }
    ::fcntl(write_end, F_SETFL, flags);
  }
  // What the pipe holds now, waiting up to ten seconds for a first byte; empty when none came.
  std::string read_some() {
    char buffer[65536];
    pollfd ready{read_end, POLLIN, 0};
    if (::poll(&ready, 1, 10'000) <= 0) return {};
    const ssize_t n = ::read(read_end, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  // Everything the pipe holds until `last` has been read, or until nothing comes for a while.
  std::string read_until(const std::string& last) {
    std::string got;
    char buffer[65536];
    // The size is compared first, as the subtraction would wrap around while got is shorter than
    // last.
    while (got.size() < last.size() || got.compare(got.size() - last.size(), last.size(), last)) {
      pollfd ready{read_end, POLLIN, 0};
      if (::poll(&ready, 1, 10'000) <= 0) break;
      const ssize_t n = ::read(read_end, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // After the last line feed, start equals the size of the text; anything less means a cut last
  // line.
  EXPECT_EQ(start, text.size()) << "a line without its line feed";
  return lines;
}

std::string numbered(int i) { return "line " + std::to_string(i) + " " + std::string(90, 'x'); }

// Writers live for the rest of the process, so each test leaks its own.
LineWriter& leaked_writer(int fd, std::size_t capacity) { return *new LineWriter(fd, capacity); }

TEST(LineWriter, AStalledReaderNeverHoldsUpTheCallerAndTheGapIsReported) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  pipe.fill();
  LineWriter& writer = leaked_writer(pipe.write_end, 4096);
  // About 200 kB of lines against a queue of 4096 bytes and a full pipe, so some must be dropped.
  constexpr int kLines = 2000;
  // Writing on another thread turns a write that blocks into a timeout that the test can report.
  auto writing = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) writer.write(numbered(i) + "\n");
  });
  // Nobody reads yet: a write that waited on the stream would never come back.
  ASSERT_EQ(writing.wait_for(30s), std::future_status::ready);
  // Nothing can leave while the pipe is full, so the flush has to give up after its 200 ms.
  EXPECT_FALSE(writer.flush(200ms));
  const std::uint64_t dropped = writer.dropped();
  ASSERT_GT(dropped, 0u);

  // What comes through is every line in order, whole, except for gaps; each gap is followed
  // by its notice, and the notices together count every dropped line.
  int next = 0;
  std::uint64_t noticed = 0;
  // A read may end in the middle of a line, so the rest waits here for the next read.
  std::string pending;
  while (next < kLines) {
    const std::string got = pipe.read_some();
    ASSERT_FALSE(got.empty()) << "stopped after line " << next;
    pending += got;
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      constexpr std::string_view kNotice = " output lines dropped";
      if (line == "filler") continue;
      if (line.ends_with(kNotice)) {
        // The notice starts with its count, so what precedes the fixed ending is the number.
        const int count = std::stoi(line.substr(0, line.size() - kNotice.size()));
        ASSERT_GT(count, 0);
        noticed += static_cast<std::uint64_t>(count);
        // Skipping the dropped lines makes the next real line comparable again; a notice in the
        // wrong place or with a wrong count fails at the comparison below.
        next += count;
        continue;
      }
      ASSERT_LT(next, kLines);
      ASSERT_EQ(line, numbered(next)) << "a line out of order or cut";
      ++next;
    }
  }
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(noticed, dropped);

  // Once caught up, lines are taken again and follow the notice.
  writer.write("after the gap\n");
  EXPECT_EQ(pipe.read_some(), "after the gap\n");
  EXPECT_TRUE(writer.flush(5s));
  EXPECT_EQ(writer.dropped(), dropped);
}

TEST(LineWriter, ALineLargerThanTheQueueIsDroppedAndReportedAtOnce) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  LineWriter& writer = leaked_writer(pipe.write_end, 16);
  // 41 bytes can never fit into a queue of 16. The notice has to come without a later line to push
  // it out.
  writer.write(std::string(40, 'x') + "\n");
  EXPECT_EQ(pipe.read_until("dropped\n"), "1 output lines dropped\n");
  writer.write("short\n");
  EXPECT_EQ(pipe.read_until("short\n"), "short\n");
  EXPECT_EQ(writer.dropped(), 1u);
}

TEST(LineWriter, LinesOfConcurrentWritersStayWhole) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  LineWriter& writer = leaked_writer(pipe.write_end, LineWriter::kDefaultCapacity);
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::atomic<std::size_t> bytes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread t repeats its letter t + 1 times, so thread 2 writes "ccc". The first letter thus
        // tells the right length, and a cut or mixed line shows without knowing the order of the
        // threads.
        const std::string line =
            std::string(static_cast<std::size_t>(t + 1), static_cast<char>('a' + t)) + "\n";
        bytes += line.size();
        writer.write(line);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Written after the joins, so it is queued behind all the other lines and marks the end.
  writer.write("end\n");
  const std::vector<std::string> lines = split_lines(pipe.read_until("end\n"));
  ASSERT_EQ(lines.size(), kThreads * kEach + 1u);
  // The bound leaves out the last line, "end", which does not follow the letter pattern.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line, std::string(static_cast<std::size_t>(line.front() - 'a' + 1), line.front()));
  }
  EXPECT_EQ(writer.dropped(), 0u);
}

// Standard output and standard error often share one pipe. Each writer gathers the lines queued
// meanwhile into one write, and a write of more than PIPE_BUF bytes to a full pipe may be cut and
// mixed with the other writer's: lines must come through whole however the writes are gathered.
TEST(LineWriter, TwoWritersSharingAPipeNeverMixTheirLines) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  LineWriter& first = leaked_writer(pipe.write_end, LineWriter::kDefaultCapacity);
  LineWriter& second = leaked_writer(pipe.write_end, LineWriter::kDefaultCapacity);
  // Lines of about 155 bytes, 5000 from each writer, make some 1.5 MB, far more than a pipe holds
  // by default on Linux.
  constexpr int kEach = 5000;
  const auto line_of = [](char writer, int i) {
    return std::string(1, writer) + std::to_string(i) + std::string(150, writer) + "\n";
  };
  std::thread a([&] {
    for (int i = 0; i < kEach; ++i) first.write(line_of('a', i));
    first.write("end a\n");
  });
  std::thread b([&] {
    for (int i = 0; i < kEach; ++i) second.write(line_of('b', i));
    second.write("end b\n");
  });
  // Read slowly at first, so that the pipe fills and the writers' lines queue up behind it.
  std::this_thread::sleep_for(200ms);
  std::string got;
  int ends = 0;
  while (ends < 2) {
    const std::string chunk = pipe.read_some();
    ASSERT_FALSE(chunk.empty()) << "the writers stopped";
    got += chunk;
    // The whole text is searched, not just the chunk, because an end line may be split between two
    // reads.
    ends = static_cast<int>(got.find("end a\n") != std::string::npos) +
           static_cast<int>(got.find("end b\n") != std::string::npos);
  }
  a.join();
  b.join();
  // The next expected number for each writer. The two may interleave in any way, but the lines of
  // one must stay in order, and the final counts show that none were lost.
  int next[2] = {0, 0};
  for (const std::string& line : split_lines(got)) {
    if (line == "end a" || line == "end b") continue;
    ASSERT_FALSE(line.empty());
    const int writer = line.front() - 'a';
    ASSERT_TRUE(writer == 0 || writer == 1) << line;
    ASSERT_EQ(line + "\n", line_of(line.front(), next[writer])) << "a line cut or mixed";
    ++next[writer];
  }
  EXPECT_EQ(next[0], kEach);
  EXPECT_EQ(next[1], kEach);
}

TEST(LineWriter, AClosedReaderDropsLinesWithoutEndingTheProcess) {
  // Writing to a pipe without a reader raises SIGPIPE, which by default would end the test
  // process.
  lib::process::ignore_broken_pipe();
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  ::close(pipe.read_end);
  LineWriter& writer = leaked_writer(pipe.write_end, 4096);
  for (int i = 0; i < 10; ++i) writer.write(numbered(i) + "\n");
  // The flush succeeds although nothing was delivered: dropped lines no longer wait in the queue.
  EXPECT_TRUE(writer.flush(5s));
  EXPECT_EQ(writer.dropped(), 10u);
}

TEST(EscapeDetail, ControlCharactersCannotSplitOrForgeALine) {
  // Control characters become visible escapes, two hex digits where no short form is used. The
  // bytes C3 B4 are one UTF-8 letter and pass unchanged. The explicit length 5 keeps the zero byte
  // in the input.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"a\nInternal log: forged", "a\\nInternal log: forged"},
      {"cr\r tab\t", "cr\\r tab\\t"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b[31m del\x7f", "esc\\x1b[31m del\\x7f"},
      {"kh\xC3\xB4ng", "kh\xC3\xB4ng"},
  };
  for (const auto& [raw, escaped] : cases) EXPECT_EQ(lib::process::escape_detail(raw), escaped);
}

TEST(Output, LinesEndWithOneLineFeedAndRawTextWithNone) {
  testing::internal::CaptureStdout();
  lib::process::print_line("counter 1");
  lib::process::print_raw("a");
  lib::process::print_raw("b");
  ASSERT_TRUE(lib::process::flush_output(std::chrono::seconds(5)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "counter 1\nab");
}

TEST(Output, ErrorLinesGoToStandardErrorWithoutTheLoggerPrefix) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  lib::process::print_error_line(R"({"status":404})");
  // An empty text still makes a line, which is the second line feed expected below.
  lib::process::print_error_line("");
  ASSERT_TRUE(lib::process::flush_output(std::chrono::seconds(5)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "{\"status\":404}\n\n");
}

TEST(Logger, LinesCarryTheLocalDateAndTime) {
  testing::internal::CaptureStderr();
  lib::process::log_line("Listening on :8080");
  ASSERT_TRUE(lib::process::flush_output(std::chrono::seconds(5)));
  std::string line = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // MatchesRegex must match the whole string, so the line feed is checked and removed first.
  line.pop_back();
  EXPECT_THAT(line,
              testing::MatchesRegex(
                  "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Listening on :8080"));
}

// EXPECT_EXIT runs the statement in a child and matches the pattern against its standard error.
// GoogleTest runs suites named DeathTest before the others, so the child is forked before those
// tests have started their threads.
TEST(ProcessStopsDeathTest, FatalStopIsOneLoggerLineAndStatusOne) {
  EXPECT_EXIT(lib::process::fatal_stop("Error in some value"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error in some value");
}

TEST(ProcessStopsDeathTest, AStalledStandardOutputDoesNotHoldUpAStop) {
  // Runs in the child, so replacing standard output leaves the test process alone. The read end
  // stays open there, which keeps the pipe full rather than broken, and the stop must get past the
  // line queued behind it.
  const auto stop_behind_a_full_pipe = [] {
    Pipe pipe;
    pipe.fill();
    ::dup2(pipe.write_end, STDOUT_FILENO);
    lib::process::print_line("Internal Log: waits behind the full pipe");
    lib::process::abnormal_stop("open .env: permission denied");
  };
  EXPECT_EXIT(stop_behind_a_full_pipe(), testing::ExitedWithCode(2),
              "^panic: open .env: permission denied");
}

TEST(ProcessStopsDeathTest, AbnormalStopIsAPanicLineATraceAndStatusTwo) {
  // The pattern is anchored at the start, so nothing, not even the logger's date, may come before
  // "panic: ".
  EXPECT_EXIT(lib::process::abnormal_stop("open .env: no such file or directory"),
              testing::ExitedWithCode(2), "^panic: open .env: no such file or directory");
}

}  // namespace
