/*
 * Runs a command on a pooled connection, retries failures that another connection may cure, and
 * gives back the reply or the last error. ping and get build the arguments, go through command(),
 * which times the whole run and informs the observer and the reporter, and only then turn the
 * reply into text. run() acquires a connection for each attempt and releases it before the next
 * pause. The sentinel calls do nothing, or return an empty or zero result, when the pool has no
 * primary.
 */
#include "lib/redis/client.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <random>

#include "lib/redis/pool.hpp"

namespace lib::redis {

namespace asio = boost::asio;

namespace {

// Failures of the transport may pass on another connection; answers of the server, the
// caller's deadline and an exhausted pool will not, save that a server which is no longer (or
// not yet) the primary of a sentinel-managed set leaves the command to the one found next.
bool retryable(const CommandError& error, const Pool& pool) {
  if (error.kind == CommandError::Kind::kNetwork || error.kind == CommandError::Kind::kTimeout) {
    return true;
  }
  // Without a sentinel-managed primary the first test fails, and an error the server answered with
  // ends the command at once.
  return pool.primary() != nullptr && suggests_primary_lost(error);
}

// Exponential pause before retry number `retry` (1-based), with jitter in its upper half so
// that many callers do not return at once.
Clock::duration backoff(const Options& options, int retry) {
  using std::chrono::nanoseconds;
  const nanoseconds low = options.min_retry_backoff.value_or(nanoseconds(0));
  // A maximum below the minimum is raised to it, and an unset option counts as zero, so with both
  // unset there is no pause.
  const nanoseconds high = std::max(low, options.max_retry_backoff.value_or(nanoseconds(0)));
  nanoseconds pause = low;
  // With 8 ms and 512 ms, retry 1 gives 8, retry 3 gives 32 and retry 7 gives 512. Stopping at the
  // maximum also keeps a high retry number from overflowing the value. A minimum of zero stays
  // zero.
  for (int i = 1; i < retry && pause < high; ++i) pause *= 2;
  // The last doubling can overshoot: from 8 ms with a maximum of 100 the loop ends at 128, cut to
  // 100 here.
  pause = std::min(pause, high);
  if (pause.count() <= 1) return std::chrono::duration_cast<Clock::duration>(pause);
  // One generator per thread needs no lock and is seeded once.
  thread_local std::minstd_rand random(std::random_device{}());
  // A pause of 32 ms is drawn from 16 to 32 ms, both ends included.
  std::uniform_int_distribution<std::int64_t> spread(pause.count() / 2, pause.count());
  return std::chrono::duration_cast<Clock::duration>(nanoseconds(spread(random)));
}

std::string_view kind_name(const CommandError& error) {
  switch (error.kind) {
    case CommandError::Kind::kNil:
      return "nil";
    case CommandError::Kind::kServer:
      return "server";
    case CommandError::Kind::kNetwork:
      return "network";
    case CommandError::Kind::kTimeout:
      return "timeout";
    case CommandError::Kind::kDeadline:
      return "deadline";
    case CommandError::Kind::kPool:
      return "pool";
    case CommandError::Kind::kProtocol:
      return "protocol";
  }
  return "other";
}

Outcome<std::string> text_of(Outcome<Reply> outcome) {
  if (!outcome) return outcome.error();
  Reply& reply = *outcome;
  switch (reply.type) {
    case Reply::Type::kNull:
      // A null reply becomes an error so that a missing key differs from an empty value. command()
      // has already reported it as a success by then, since a null is a valid reply there.
      return CommandError{CommandError::Kind::kNil, std::string(kNilMessage), std::nullopt};
    case Reply::Type::kBulkString:
    case Reply::Type::kSimpleString:
    case Reply::Type::kVerbatim:
    case Reply::Type::kBigNumber:
      return std::move(reply.text);
    case Reply::Type::kInteger:
      return std::to_string(reply.integer);
    default:
      return CommandError{CommandError::Kind::kProtocol, "redis: unexpected reply type",
                          std::nullopt};
  }
}

// The pool is held by value: the coroutine's own share keeps it, and the options reference taken
// from it, alive across each suspension.
asio::awaitable<Outcome<Reply>> run(std::shared_ptr<Pool> pool, std::vector<std::string> args,
                                    TimePoint deadline) {
  const Options& options = pool->options();
  CommandError last;
  // The first attempt is not a retry: max_retries of 2 allows three attempts, and zero or a
  // negative number allows one.
  for (int attempt = 0; attempt <= std::max(0, options.max_retries); ++attempt) {
    if (attempt > 0) {
      const Clock::duration pause = backoff(options, attempt);
      // A pause that would end at or after the deadline is not begun; the caller gets the error of
      // the last attempt, which says more than a missed deadline.
      if (deadline != kNoDeadline && Clock::now() + pause >= deadline) break;
      asio::steady_timer timer(co_await asio::this_coro::executor, pause);
      // The tuple form returns the timer's error code as a value instead of throwing it.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    Outcome<std::shared_ptr<Connection>> connection = co_await pool->acquire(deadline);
    if (!connection) {
      last = connection.error();
      if (!retryable(last, *pool)) break;
      // No connection was obtained, so there is none to report or release.
      continue;
    }
    Attempt<Reply> exchanged = co_await (*connection)->execute(args, deadline);
    // An error reply arrives as a value, since the exchange itself worked, but it counts as a
    // failed attempt.
    if (exchanged.value && exchanged.value->type != Reply::Type::kError) {
      pool->release(std::move(*connection));
      co_return std::move(*exchanged.value);
    }
    if (exchanged.value) {
      // Server errors take the same form as transport errors, so one path below reports them,
      // decides on a retry and returns them.
      exchanged.error =
          CommandError{CommandError::Kind::kServer, std::move(exchanged.value->text), std::nullopt};
    }
    // The report needs the connection and the error, so it comes before both are moved away.
    pool->report(**connection, exchanged.error);
    pool->release(std::move(*connection));
    last = std::move(exchanged.error);
    if (!retryable(last, *pool)) break;
  }
  co_return last;
}

}  // namespace

Client::Client(Options options) : pool_(std::make_shared<Pool>(std::move(options))) {}

Client::~Client() = default;

const Options& Client::options() const { return pool_->options(); }

void Client::set_observer(OperationObserver observer) { observer_ = std::move(observer); }

void Client::set_reporter(OperationReporter reporter) { reporter_ = std::move(reporter); }

std::optional<asio::ip::tcp::endpoint> Client::primary_endpoint() const {
  const Primary* primary = pool_->primary();
  if (primary == nullptr) return std::nullopt;
  return primary->endpoint();
}

void Client::follow_primary() {
  if (Primary* primary = pool_->primary()) primary->follow();
}

std::uint64_t Client::sentinel_reconnects() const {
  const Primary* primary = pool_->primary();
  return primary == nullptr ? 0 : primary->reconnects();
}

std::uint64_t Client::failovers() const {
  const Primary* primary = pool_->primary();
  return primary == nullptr ? 0 : primary->moves();
}

void Client::set_failover_observer(std::function<void(const Address&)> observer) {
  if (Primary* primary = pool_->primary()) primary->set_move_observer(std::move(observer));
}

asio::awaitable<Outcome<Reply>> Client::command(std::vector<std::string> args,
                                                std::optional<lib::async::Deadline> deadline) {
  const auto started = std::chrono::steady_clock::now();
  // Copied now because args is moved into run() before the observer and the reporter need the
  // name.
  const std::string name = args.empty() ? std::string() : args.front();
  Outcome<Reply> outcome = CommandError{};
  try {
    outcome = co_await run(pool_, std::move(args), deadline.value_or(kNoDeadline));
  } catch (const std::exception& failure) {
    // An exception becomes an ordinary failure, so the observer and the reporter still hear of it.
    // It has left the retry loop, so it is not tried again despite its network kind.
    outcome = CommandError{CommandError::Kind::kNetwork,
                           std::string("redis: internal failure: ") + failure.what(), std::nullopt};
  }
  // The time covers every attempt, the pauses between them and the waits for a connection.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (observer_) observer_(name, elapsed, !outcome.ok());
  if (reporter_) {
    reporter_(
        OperationReport{.operation = name,
                        .elapsed = elapsed,
                        .failure = outcome.ok() ? std::string_view() : kind_name(outcome.error())});
  }
  co_return outcome;
}

asio::awaitable<Outcome<std::string>> Client::ping(std::optional<lib::async::Deadline> deadline) {
  // Named vectors (CONTRIBUTING.md, "Arguments of awaited calls").
  std::vector<std::string> args{"PING"};
  co_return text_of(co_await command(std::move(args), deadline));
}

asio::awaitable<Outcome<std::string>> Client::get(std::string key,
                                                  std::optional<lib::async::Deadline> deadline) {
  std::vector<std::string> args{"GET"};
  args.push_back(std::move(key));
  co_return text_of(co_await command(std::move(args), deadline));
}

}  // namespace lib::redis
