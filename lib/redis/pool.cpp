#include "lib/redis/pool.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <vector>

#include "lib/async/resumption.hpp"
#include "lib/redis/tls.hpp"

namespace lib::redis {

namespace asio = boost::asio;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

// How often the first waiter may see a turn go to a later waiter of the loop whose connection
// was freed: it keeps connections on their loops, at a bounded cost to the order of requests.
constexpr int kMostPassedOver = 8;

std::size_t turn_count(const Options& options) {
  std::size_t turns = static_cast<std::size_t>(std::max(1, options.pool_size));
  if (options.max_active_conns > 0) {
    turns = std::min(turns, static_cast<std::size_t>(options.max_active_conns));
  }
  return turns;
}

const asio::execution_context* loop_of(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context_as<asio::execution_context&>);
}

// Start-up reads the URL's TLS files with tls_context before any client is made and stops when
// they fail; a client made anyway trusts no server, so that each of its handshakes fails.
std::shared_ptr<asio::ssl::context> client_tls(const Options& options) {
  lib::Result<std::shared_ptr<asio::ssl::context>> made = tls_context(options);
  if (made) return *made;
  auto trusting_none = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  trusting_none->set_verify_mode(asio::ssl::verify_peer);
  return trusting_none;
}

}  // namespace

// One coroutine waiting for a turn. The flag and the connection to share, under the pool's mutex,
// tell what ended the wait when the wake-up and the waiter's time limit cross; whichever of them
// takes `resume` ends the wait. The limit's timer runs on the waiter's loop.
struct Pool::Waiter {
  explicit Waiter(const asio::any_io_executor& executor)
      : executor(asio::prefer(executor, asio::execution::outstanding_work.tracked)),
        limit(executor),
        loop(loop_of(executor)) {}
  // Counted as work of the waiter's loop, which must not run out of work while a turn is due.
  const asio::any_io_executor executor;
  std::unique_ptr<lib::async::Resumption> resume;
  asio::steady_timer limit;
  const Loop loop;
  bool granted = false;
  // A connection of the waiter's loop that became busy, shared instead of a turn.
  std::shared_ptr<Connection> joined;
  // Turns given to waiters of other loops while this one was first in line.
  int passed_over = 0;
};

Pool::Pool(Options options)
    : options_(std::move(options)),
      tls_(client_tls(options_)),
      primary_(options_.sentinels.empty() ? nullptr : std::make_unique<Primary>(options_, tls_)),
      turns_(turn_count(options_)),
      free_turns_(turns_) {}

asio::awaitable<Pool::Turn> Pool::take_turn(Loop loop, TimePoint deadline) {
  {
    std::lock_guard lock(mutex_);
    // A connection of the caller's loop whose bytes wait for the loop's pass takes the command
    // along: the same write, and no turn or round trip of its own.
    if (std::shared_ptr<Connection> corked = corked_on(loop)) {
      ++corked->users;
      co_return Turn{.joined = std::move(corked)};
    }
    if (free_turns_ > 0) {
      --free_turns_;
      co_return Turn{};
    }
    // While no one waits, a busy connection of the caller's loop takes the command behind its
    // others. Waiters stop the sharing, so that the connections drain and turns go round.
    if (waiters_.empty()) {
      if (std::shared_ptr<Connection> shared = least_busy(loop)) {
        ++shared->users;
        co_return Turn{.joined = std::move(shared)};
      }
    }
  }
  TimePoint until = deadline;
  if (options_.pool_timeout) {
    until = std::min(
        until, Clock::now() + std::chrono::duration_cast<Clock::duration>(*options_.pool_timeout));
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto waiter = std::make_shared<Waiter>(executor);
  // Named rather than a temporary inside the co_await (CONTRIBUTING.md, "Arguments of awaited
  // calls").
  auto wait = [this, waiter, until](auto handler) {
    bool queued = false;
    {
      std::lock_guard lock(mutex_);
      if (free_turns_ == 0) {
        waiter->resume =
            std::make_unique<lib::async::ResumptionOf<decltype(handler)>>(std::move(handler));
        waiters_.push_back(waiter);
        queued = true;
      } else {
        --free_turns_;  // freed since the first look
        waiter->granted = true;
      }
    }
    if (!queued) {
      asio::post(waiter->executor, std::move(handler));
      return;
    }
    if (until == kNoDeadline) return;
    waiter->limit.expires_at(until);
    waiter->limit.async_wait([self = shared_from_this(), waiter](error_code ec) {
      if (!ec) self->give_up(waiter);
    });
  };
  co_await asio::async_initiate<decltype(use_awaitable), void()>(std::move(wait), use_awaitable);
  waiter->limit.cancel();
  {
    std::lock_guard lock(mutex_);
    if (waiter->joined) co_return Turn{.joined = std::move(waiter->joined)};
    if (waiter->granted) co_return Turn{};
  }
  if (until == deadline) {
    co_return Turn{.failure =
                       CommandError{CommandError::Kind::kDeadline, "redis: deadline exceeded", {}}};
  }
  co_return Turn{.failure =
                     CommandError{CommandError::Kind::kPool, "redis: connection pool timeout", {}}};
}

void Pool::give_up(const std::shared_ptr<Waiter>& waiter) {
  std::unique_ptr<lib::async::Resumption> resume;
  {
    std::lock_guard lock(mutex_);
    if (waiter->granted || !waiter->resume) return;
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
    resume = std::move(waiter->resume);
  }
  (*resume)();
}

void Pool::end_turn(Loop idle_on) {
  std::shared_ptr<Waiter> next;
  std::unique_ptr<lib::async::Resumption> resume;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++free_turns_;
      return;
    }
    auto chosen = waiters_.begin();
    // A waiter of another loop would move the idle connection over to its own.
    if (idle_on != nullptr && (*chosen)->loop != idle_on &&
        (*chosen)->passed_over < kMostPassedOver) {
      const auto idle = idle_.find(idle_on);
      const auto same = std::find_if(waiters_.begin(), waiters_.end(),
                                     [idle_on](const auto& w) { return w->loop == idle_on; });
      if (idle != idle_.end() && !idle->second.empty() && same != waiters_.end()) {
        ++(*chosen)->passed_over;
        chosen = same;
      }
    }
    next = std::move(*chosen);
    waiters_.erase(chosen);
    next->granted = true;
    resume = std::move(next->resume);
  }
  // A waiter of the calling thread's loop goes on at once, before this caller: the turn, and the
  // connection left idle for it, are in use again without waiting for the loop to come round.
  asio::dispatch(next->executor, [resume = std::move(resume)] { (*resume)(); });
}

bool Pool::stale(const Connection& connection) const {
  return primary_ && connection.generation != primary_->generation();
}

bool Pool::expired(const Connection& connection, TimePoint now) const {
  if (stale(connection)) return true;
  if (options_.conn_max_lifetime && now - connection.created() >= *options_.conn_max_lifetime) {
    return true;
  }
  return options_.conn_max_idle_time && now - connection.idle_since >= *options_.conn_max_idle_time;
}

std::shared_ptr<Connection> Pool::pop_idle(Loop loop) {
  std::vector<std::shared_ptr<Connection>> retired;  // closed outside the lock
  std::shared_ptr<Connection> found;
  {
    std::lock_guard lock(mutex_);
    const auto entry = idle_.find(loop);
    if (entry == idle_.end()) return nullptr;
    std::deque<std::shared_ptr<Connection>>& idle = entry->second;
    const TimePoint now = Clock::now();
    while (!idle.empty() && !found) {
      std::shared_ptr<Connection> candidate;
      if (options_.pool_fifo) {
        candidate = std::move(idle.front());
        idle.pop_front();
      } else {
        candidate = std::move(idle.back());
        idle.pop_back();
      }
      --idle_count_;
      if (expired(*candidate, now)) {
        --open_;
        retired.push_back(std::move(candidate));
      } else {
        found = std::move(candidate);
      }
    }
  }
  return found;
}

std::shared_ptr<Connection> Pool::make_room(Loop loop) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<Connection> retired;
  if (open_ >= turns_) {
    // Every other open connection holds a turn or is idle, and this caller holds a turn
    // without one, so an idle connection of another loop exists.
    for (auto& [other, idle] : idle_) {
      if (other == loop || idle.empty()) continue;
      retired = std::move(idle.front());
      idle.pop_front();
      --idle_count_;
      --open_;
      break;
    }
  }
  ++open_;  // the connection about to be opened
  return retired;
}

std::shared_ptr<Connection> Pool::least_busy(Loop loop) const {
  const auto entry = busy_.find(loop);
  if (entry == busy_.end()) return nullptr;
  std::shared_ptr<Connection> least;
  for (const std::shared_ptr<Connection>& connection : entry->second) {
    if (!connection->broken() && !stale(*connection) &&
        (!least || connection->users < least->users)) {
      least = connection;
    }
  }
  return least;
}

std::shared_ptr<Connection> Pool::corked_on(Loop loop) const {
  const auto entry = busy_.find(loop);
  if (entry == busy_.end()) return nullptr;
  for (const std::shared_ptr<Connection>& connection : entry->second) {
    if (connection->corked() && !connection->broken() && !stale(*connection)) return connection;
  }
  return nullptr;
}

std::shared_ptr<Connection> Pool::hold(Loop loop, std::shared_ptr<Connection> connection) {
  std::vector<std::pair<asio::any_io_executor, std::unique_ptr<lib::async::Resumption>>> joining;
  {
    std::lock_guard lock(mutex_);
    connection->users = 1;
    busy_[loop].push_back(connection);
    // The waiters of this loop share the connection rather than wait for turns of their own.
    for (auto waiter = waiters_.begin(); waiter != waiters_.end();) {
      if ((*waiter)->loop != loop) {
        ++waiter;
        continue;
      }
      (*waiter)->joined = connection;
      ++connection->users;
      joining.emplace_back((*waiter)->executor, std::move((*waiter)->resume));
      waiter = waiters_.erase(waiter);
    }
  }
  for (auto& [executor, resume] : joining) {
    asio::post(executor, [resume = std::move(resume)] { (*resume)(); });
  }
  return connection;
}

asio::awaitable<Attempt<std::shared_ptr<Connection>>> Pool::open(asio::any_io_executor executor,
                                                                 TimePoint deadline) {
  if (!primary_) co_return co_await Connection::open(executor, options_, tls_, deadline);
  Attempt<std::shared_ptr<Connection>> opened;
  Outcome<Primary::Located> located = co_await primary_->locate(deadline);
  if (!located) {
    opened.error = located.error();
    co_return opened;
  }
  opened = co_await Connection::open(executor, located->options, tls_, deadline);
  if (opened.value) {
    (*opened.value)->generation = located->generation;
  } else if (suggests_primary_lost(opened.error)) {
    primary_->lost(located->generation);
  }
  co_return opened;
}

void Pool::report(const Connection& connection, const CommandError& error) {
  if (primary_ && suggests_primary_lost(error)) primary_->lost(connection.generation);
}

asio::awaitable<Outcome<std::shared_ptr<Connection>>> Pool::acquire(TimePoint deadline) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const Loop loop = loop_of(executor);
  Turn turn = co_await take_turn(loop, deadline);
  if (turn.failure) co_return std::move(*turn.failure);
  if (turn.joined) co_return std::move(turn.joined);
  std::shared_ptr<Connection> connection = pop_idle(loop);
  replenish(executor);
  if (connection) co_return hold(loop, std::move(connection));
  if (std::shared_ptr<Connection> other = make_room(loop)) {
    // The idle connection of another loop comes over with its socket, which saves a dial and
    // a handshake; what is left of it, or all of it when it cannot move, is destroyed on its own
    // loop, which owns its socket.
    std::shared_ptr<Connection> moved;
    if (!expired(*other, Clock::now())) moved = other->moved_to(executor);
    const asio::any_io_executor owner = other->executor();
    asio::post(owner, [other = std::move(other)] {});
    if (moved) co_return hold(loop, std::move(moved));
  }
  Attempt<std::shared_ptr<Connection>> opened = co_await open(executor, deadline);
  if (!opened.value) {
    {
      std::lock_guard lock(mutex_);
      --open_;
    }
    end_turn();
    co_return std::move(opened.error);
  }
  co_return hold(loop, std::move(*opened.value));
}

void Pool::release(std::shared_ptr<Connection> connection) {
  const TimePoint now = Clock::now();
  const asio::any_io_executor executor = connection->executor();
  const Loop loop = loop_of(executor);
  Loop kept_on = nullptr;
  {
    std::lock_guard lock(mutex_);
    // The turn ends with the last of the commands sharing the connection.
    if (--connection->users > 0) return;
    std::vector<std::shared_ptr<Connection>>& busy = busy_[loop];
    busy.erase(std::find(busy.begin(), busy.end(), connection));
    if (!connection->broken() && !expired(*connection, now) &&
        (options_.max_idle_conns <= 0 ||
         idle_count_ < static_cast<std::size_t>(options_.max_idle_conns))) {
      connection->idle_since = now;
      kept_on = loop;
      idle_[kept_on].push_back(std::move(connection));
      ++idle_count_;
    } else {
      --open_;
    }
  }
  end_turn(kept_on);
  connection.reset();
  replenish(executor);
}

void Pool::replenish(const asio::any_io_executor& executor) {
  if (options_.min_idle_conns <= 0) return;
  std::size_t dials = 0;
  {
    std::lock_guard lock(mutex_);
    while (idle_count_ + replenishing_ < static_cast<std::size_t>(options_.min_idle_conns) &&
           free_turns_ > 0 && waiters_.empty()) {
      --free_turns_;
      ++replenishing_;
      ++open_;
      ++dials;
    }
  }
  for (; dials > 0; --dials) {
    asio::co_spawn(
        executor,
        [self = shared_from_this(), executor]() -> asio::awaitable<void> {
          Attempt<std::shared_ptr<Connection>> opened = co_await self->open(executor, kNoDeadline);
          Loop kept_on = nullptr;
          {
            std::lock_guard lock(self->mutex_);
            --self->replenishing_;
            if (opened.value) {
              kept_on = loop_of(executor);
              self->idle_[kept_on].push_back(std::move(*opened.value));
              ++self->idle_count_;
            } else {
              --self->open_;
            }
          }
          self->end_turn(kept_on);
        },
        asio::detached);
  }
}

}  // namespace lib::redis
