/*
 * Ties the life of the process to its signals and turns the outcome of the drain into the exit
 * status. serve_until_signalled lends the signal set and the status in its own frame to a
 * coroutine on the first loop, then blocks in loops.run(). After a signal the coroutine shuts the
 * server down, polls until it is drained or the deadline passes, and writes the status before it
 * stops the loops, so the value is set when run() returns.
 */
#include "lib/http/shutdown.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

#include "lib/process/logger.hpp"
#include "lib/process/notify.hpp"

namespace lib::http {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Errors come back as values in the tuple instead of exceptions, so a cancelled wait is an
// ordinary case to test.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// How often the drain looks whether the last connection has ended.
constexpr std::chrono::milliseconds kDrainPoll = 20ms;

std::atomic<bool> begun{false};

// A notification that cannot reach the service manager is the operator's to know: the unit
// would wait for it until its time-out.
void report(const Status& notified) {
  if (!notified) process::log_line(notified.error().message);
}

std::string draining_status(std::size_t in_progress) {
  return "Draining: waiting for " + std::to_string(in_progress) + " requests to be answered";
}

asio::awaitable<void> stop_on_signal(asio::signal_set& signals, async::Loops& loops, Server& server,
                                     Limit drain_limit, int& status) {
  auto [ec, ignored_signal] = co_await signals.async_wait(kToken);
  if (ec) co_return;
  // Set before the shutdown starts, so code that runs because of the shutdown already finds it
  // true.
  begun = true;
  server.shutdown();
  process::log_line("Shutting down");
  std::size_t in_progress = server.requests_in_progress();
  report(process::notify_stopping(draining_status(in_progress)));
  // Not awaited, so the drain goes on while this waits. When the signal set is destroyed the
  // handler gets an error and does nothing.
  signals.async_wait([](const boost::system::error_code& second, int) {
    if (!second) std::_Exit(1);
  });

  const auto deadline = deadline_after(drain_limit);
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (!server.drained()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Counted before close_all(), which ends the very requests being counted.
      const std::size_t unanswered = server.requests_in_progress();
      server.close_all();
      process::log_line("Stopped with " + std::to_string(unanswered) + " requests unanswered");
      status = 1;
      loops.stop();
      co_return;
    }
    // At a 20 ms poll an unconditional report would send 50 messages a second, so only a changed
    // count is sent.
    if (const std::size_t now_in_progress = server.requests_in_progress();
        now_in_progress != in_progress) {
      in_progress = now_in_progress;
      report(process::notify_status(draining_status(in_progress)));
    }
    poll.expires_after(kDrainPoll);
    co_await poll.async_wait(kToken);
  }
  process::log_line("Stopped");
  status = 0;
  loops.stop();
}

}  // namespace

bool shutdown_begun() { return begun.load(); }

int serve_until_signalled(async::Loops& loops, Server& server, Limit drain_limit) {
  int status = 0;
  // From here on a signal is queued by the set, so one that arrives before the loops run still
  // reaches the coroutine's first wait.
  asio::signal_set signals(loops[0], SIGTERM, SIGINT);
  asio::co_spawn(loops[0], stop_on_signal(signals, loops, server, drain_limit, status),
                 asio::detached);
  server.start();
  // The listener is bound and the stores answered during start-up, before serving began.
  report(process::notify_ready("Serving"));
  loops.run();
  return status;
}

}  // namespace lib::http
