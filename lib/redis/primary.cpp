#include "lib/redis/primary.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/async/resumption.hpp"
#include "lib/core/quote.hpp"
#include "lib/redis/sentinel.hpp"

namespace lib::redis {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// A primary found: its address, and the endpoint that its confirmation reached.
struct Found {
  Address address;
  tcp::endpoint endpoint;
};

// Asks the announced address first, then each sentinel in turn, for a server that answers ROLE
// with "master"; an address named twice is tried once.
asio::awaitable<Outcome<Found>> discover(const Options& set,
                                         const std::shared_ptr<asio::ssl::context>& tls,
                                         std::optional<Address> announced) {
  std::vector<Address> tried;
  std::string problems;
  std::optional<tcp::endpoint> refused_at;
  const auto note = [&](const std::string& who, const CommandError& error, bool primary) {
    if (!problems.empty()) problems += "; ";
    problems += who + ": " + error.message;
    if (primary && error.refused_at) refused_at = error.refused_at;
  };
  if (announced) {
    tried.push_back(*announced);
    const Outcome<tcp::endpoint> confirmed = co_await confirm_primary(set, tls, *announced);
    if (confirmed) co_return Found{*announced, *confirmed};
    note("primary " + address_text(*announced), confirmed.error(), true);
  }
  for (const Address& sentinel : set.sentinels) {
    const Outcome<Address> named = co_await ask_primary(set, tls, sentinel);
    if (!named) {
      note("sentinel " + address_text(sentinel), named.error(), false);
      continue;
    }
    if (std::find(tried.begin(), tried.end(), *named) != tried.end()) continue;
    tried.push_back(*named);
    const Outcome<tcp::endpoint> confirmed = co_await confirm_primary(set, tls, *named);
    if (confirmed) co_return Found{*named, *confirmed};
    note("primary " + address_text(*named), confirmed.error(), true);
  }
  std::string sentinels;
  for (const Address& sentinel : set.sentinels) {
    if (!sentinels.empty()) sentinels += ", ";
    sentinels += address_text(sentinel);
  }
  co_return CommandError{CommandError::Kind::kNetwork,
                         "redis: no primary of " + lib::quote(set.master_name) +
                             " from the sentinels " + sentinels + ": " + problems,
                         refused_at};
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool suggests_primary_lost(const CommandError& error) {
  switch (error.kind) {
    case CommandError::Kind::kNetwork:
    case CommandError::Kind::kTimeout:
      return true;
    case CommandError::Kind::kServer:
      return starts_with(error.message, "READONLY") || starts_with(error.message, "LOADING") ||
             starts_with(error.message, "MASTERDOWN");
    default:
      return false;
  }
}

// What the discoveries found and who waits for the next one, under the mutex; the generation
// and the count of moves are also read without it.
struct Primary::State : std::enable_shared_from_this<State> {
  // A coroutine waiting for a discovery. Whichever of the outcome and the waiter's deadline takes
  // `resume` ends the wait; the deadline's timer runs on the waiter's loop.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor)
        : executor(asio::prefer(executor, asio::execution::outstanding_work.tracked)),
          limit(executor) {}
    // Counted as work of the waiter's loop, which must not run out of work while it waits.
    const asio::any_io_executor executor;
    std::unique_ptr<lib::async::Resumption> resume;
    asio::steady_timer limit;
    std::optional<Outcome<Located>> outcome;
  };

  State(Options options, std::shared_ptr<asio::ssl::context> context, asio::any_io_executor own)
      : set(std::move(options)), tls(std::move(context)), executor(own) {}

  // The primary followed now; called under the mutex.
  std::optional<Located> current() const {
    if (generation == 0) return std::nullopt;
    return Located{node_options(set, *address), generation};
  }

  // Makes sure a round of discovery comes: the one under way, or a new one when none is; true
  // when the caller must start the rounds. Called under the mutex.
  bool ensure_round() {
    if (running) {
      // Between a round's outcome and the rounds' next look at `again`, no round is under way.
      if (!discovering) again = true;
      return false;
    }
    running = again = true;
    return true;
  }

  // Asks for a round that begins after now, since the one under way may have heard the old
  // answer; called under the mutex.
  bool another_round() {
    again = true;
    if (running) return false;
    running = true;
    return true;
  }

  void start_rounds() { asio::co_spawn(executor, rounds(shared_from_this()), asio::detached); }

  static asio::awaitable<void> rounds(std::shared_ptr<State> self);
  // Takes a round's outcome: the primary found, or the failure for the waiters.
  void settle(Outcome<Found> found);
  void switched(const Address& address);
  void resumed();
  void give_up(const std::shared_ptr<Waiter>& waiter);

  const Options set;
  const std::shared_ptr<asio::ssl::context> tls;
  const asio::any_io_executor executor;  // the loop of the Primary
  std::function<void(const Address&)> on_move;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> moves{0};
  std::atomic<std::uint64_t> reconnects{0};

  mutable std::mutex mutex;
  std::optional<Address> address;  // the primary followed last
  std::optional<tcp::endpoint> endpoint;
  std::uint64_t generations = 0;  // the last one given out
  bool running = false;           // the rounds' coroutine runs
  bool again = false;             // it must start another round
  bool discovering = false;       // a round is under way and has not settled yet
  std::optional<Address> announced;
  bool watching = false;
  TimePoint last_start = TimePoint::min();
  std::deque<std::shared_ptr<Waiter>> waiters;
};

asio::awaitable<void> Primary::State::rounds(std::shared_ptr<State> self) {
  asio::steady_timer pause(self->executor);
  while (true) {
    {
      std::lock_guard lock(self->mutex);
      if (!self->again) {
        self->running = false;
        break;
      }
    }
    const TimePoint start_at = self->last_start + kRediscoveryInterval;
    if (Clock::now() < start_at) {
      pause.expires_at(start_at);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::optional<Address> announced;
    {
      std::lock_guard lock(self->mutex);
      self->again = false;
      self->discovering = true;
      announced = std::exchange(self->announced, std::nullopt);
    }
    self->last_start = Clock::now();
    Outcome<Found> found = CommandError{};
    try {
      found = co_await discover(self->set, self->tls, std::move(announced));
    } catch (const std::exception& failure) {
      found = CommandError{CommandError::Kind::kNetwork,
                           std::string("redis: internal failure: ") + failure.what(), std::nullopt};
    }
    self->settle(std::move(found));
  }
}

void Primary::State::settle(Outcome<Found> found) {
  std::deque<std::shared_ptr<Waiter>> woken;
  std::vector<std::unique_ptr<lib::async::Resumption>> resumes;
  std::optional<Address> moved_to;
  bool watch = false;
  {
    std::lock_guard lock(mutex);
    discovering = false;
    std::optional<Outcome<Located>> outcome;
    if (found) {
      const bool moved = address && *address != found->address;
      if (generation == 0 || moved) generation = ++generations;
      address = found->address;
      endpoint = found->endpoint;
      if (moved) {
        ++moves;
        moved_to = address;
      }
      outcome = *current();
      watch = !std::exchange(watching, true);
    } else if (!again) {
      // With another round to come at once, the waiters wait for it instead.
      outcome = found.error();
    }
    if (outcome) {
      for (const std::shared_ptr<Waiter>& waiter : waiters) {
        waiter->outcome = *outcome;
        resumes.push_back(std::move(waiter->resume));
      }
      woken = std::move(waiters);
      waiters.clear();
    }
  }
  for (std::size_t i = 0; i < woken.size(); ++i) {
    asio::post(woken[i]->executor, [resume = std::move(resumes[i])] { (*resume)(); });
  }
  if (moved_to && on_move) on_move(*moved_to);
  if (watch) {
    const std::weak_ptr<State> weak = weak_from_this();
    SwitchWatch handlers{
        .switched =
            [weak](const Address& to) {
              if (const std::shared_ptr<State> self = weak.lock()) self->switched(to);
            },
        .resumed =
            [weak] {
              if (const std::shared_ptr<State> self = weak.lock()) self->resumed();
            },
        .reconnecting =
            [weak] {
              if (const std::shared_ptr<State> self = weak.lock()) ++self->reconnects;
            },
    };
    asio::co_spawn(executor, watch_switches(set, tls, std::move(handlers)), asio::detached);
  }
}

void Primary::State::switched(const Address& to) {
  bool start = false;
  {
    std::lock_guard lock(mutex);
    if (generation != 0 && address == to) return;
    announced = to;
    start = another_round();
  }
  if (start) start_rounds();
}

// A move made while no subscription was held leaves the primary followed a replica or gone, so
// the round first asks that one for its role, sparing the sentinels a question at every
// resubscription; only when it is no longer the primary are the sentinels asked.
void Primary::State::resumed() {
  bool start = false;
  {
    std::lock_guard lock(mutex);
    if (!announced) announced = address;
    start = ensure_round();
  }
  if (start) start_rounds();
}

void Primary::State::give_up(const std::shared_ptr<Waiter>& waiter) {
  std::unique_ptr<lib::async::Resumption> resume;
  {
    std::lock_guard lock(mutex);
    if (!waiter->resume) return;
    waiters.erase(std::find(waiters.begin(), waiters.end(), waiter));
    resume = std::move(waiter->resume);
  }
  (*resume)();
}

Primary::Primary(Options set, std::shared_ptr<asio::ssl::context> tls)
    : context_(1), work_(context_.get_executor()) {
  state_ = std::make_shared<State>(std::move(set), std::move(tls), context_.get_executor());
  thread_ = std::thread([this] { context_.run(); });
}

Primary::~Primary() {
  work_.reset();
  context_.stop();
  thread_.join();
}

asio::awaitable<Outcome<Primary::Located>> Primary::locate(TimePoint deadline) {
  const std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (std::optional<Located> now = state->current()) co_return std::move(*now);
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto waiter = std::make_shared<State::Waiter>(executor);
  // Named rather than a temporary inside the co_await (CONTRIBUTING.md, "Arguments of awaited
  // calls").
  auto wait = [state, waiter, deadline](auto handler) {
    bool start = false;
    bool ready = false;
    {
      std::lock_guard lock(state->mutex);
      if (std::optional<Located> now = state->current()) {
        waiter->outcome = std::move(*now);  // found since the first look
        ready = true;
      } else {
        waiter->resume =
            std::make_unique<lib::async::ResumptionOf<decltype(handler)>>(std::move(handler));
        state->waiters.push_back(waiter);
        start = state->ensure_round();
      }
    }
    if (ready) {
      asio::post(waiter->executor, std::move(handler));
      return;
    }
    if (start) state->start_rounds();
    if (deadline == kNoDeadline) return;
    waiter->limit.expires_at(deadline);
    waiter->limit.async_wait([state, waiter](error_code ec) {
      if (!ec) state->give_up(waiter);
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(wait),
                                                                       asio::use_awaitable);
  waiter->limit.cancel();
  std::lock_guard lock(state->mutex);
  if (waiter->outcome) co_return std::move(*waiter->outcome);
  co_return CommandError{CommandError::Kind::kDeadline, "redis: deadline exceeded", std::nullopt};
}

void Primary::follow() {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->watching) return;
    start = state_->ensure_round();
  }
  if (start) state_->start_rounds();
}

std::uint64_t Primary::generation() const { return state_->generation; }

void Primary::lost(std::uint64_t generation) {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    if (generation == 0 || state_->generation != generation) return;
    state_->generation = 0;
    start = state_->ensure_round();
  }
  if (start) state_->start_rounds();
}

std::optional<tcp::endpoint> Primary::endpoint() const {
  std::lock_guard lock(state_->mutex);
  return state_->endpoint;
}

std::uint64_t Primary::moves() const { return state_->moves; }

std::uint64_t Primary::reconnects() const { return state_->reconnects; }

void Primary::set_move_observer(std::function<void(const Address&)> observer) {
  state_->on_move = std::move(observer);
}

}  // namespace lib::redis
