/*
 * Asks sentinels and data nodes single questions, and keeps one subscription to the sentinels'
 * announcements. ask_primary() and confirm_primary() each build the options for their server, send
 * one command through ask_one() on a new connection and leave the judging of the reply to the
 * functions of sentinel_replies.hpp. watch_switches() loops without end: the backoff picks a
 * sentinel and a time, and hold_subscription() stays with that sentinel until it fails. Meanwhile
 * keep_talking() sends PINGs over the same connection, whose answers are read by
 * hold_subscription().
 */
#include "lib/redis/sentinel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/redis/connection.hpp"
#include "lib/redis/subscription_backoff.hpp"

namespace lib::redis {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A PING this often keeps a subscription talking; silence this long after one means that the
// sentinel is gone.
constexpr auto kHeartbeat = std::chrono::seconds(1);
// Must stay longer than kHeartbeat, or a sentinel with nothing to announce would be dropped before
// it had a PING to answer.
constexpr auto kSilenceLimit = std::chrono::seconds(3);

// The sentinels speak the URL's transport, protocol and limits; they take only their own user and
// password and have no databases.
Options sentinel_options(const Options& set, const Address& sentinel) {
  Options options = set;
  options.host = sentinel.host;
  options.port = sentinel.port;
  // Replaced even when the sentinel's own are empty, so that the data nodes' user and password are
  // not sent to a sentinel.
  options.username = set.sentinel_username;
  options.password = set.sentinel_password;
  options.db = 0;
  options.sentinels.clear();
  options.sentinel_username.clear();
  options.sentinel_password.clear();
  return options;
}

// Opens a connection on the calling loop, within the deadline.
asio::awaitable<Attempt<std::shared_ptr<Connection>>> open_by(
    const Options& options, const std::shared_ptr<asio::ssl::context>& tls, TimePoint deadline) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_return co_await Connection::open(executor, options, tls, deadline);
}

// A command's reply, and the connection it came over.
struct Answered {
  Reply reply;
  std::shared_ptr<Connection> connection;
};

// Opens a connection and sends one command, the two within the answer limit; an error reply is a
// kServer failure.
asio::awaitable<Outcome<Answered>> ask_one(const Options& options,
                                           const std::shared_ptr<asio::ssl::context>& tls,
                                           std::vector<std::string> args) {
  // One deadline for both steps: a dial that takes 0.7 seconds leaves 0.3 for the command.
  const TimePoint deadline = Clock::now() + kSentinelAnswerLimit;
  Attempt<std::shared_ptr<Connection>> opened = co_await open_by(options, tls, deadline);
  if (!opened.value) co_return std::move(opened.error);
  Attempt<Reply> answer = co_await (*opened.value)->execute(std::move(args), deadline);
  if (!answer.value) co_return std::move(answer.error);
  if (answer.value->type == Reply::Type::kError) {
    co_return CommandError{CommandError::Kind::kServer, std::move(answer.value->text),
                           std::nullopt};
  }
  // The connection goes along with the reply because confirm_primary() needs the address it
  // reached.
  co_return Answered{std::move(*answer.value), std::move(*opened.value)};
}

// Sends PINGs until the connection breaks or a send fails. It reads no answers: they come in as
// frames to the receive loop of hold_subscription(). Its own shared pointer keeps the connection
// alive while it runs.
asio::awaitable<void> keep_talking(std::shared_ptr<Connection> connection) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  while (!connection->broken()) {
    pause.expires_after(kHeartbeat);
    // as_tuple hands an error of the wait back as a value instead of throwing it; the value is not
    // needed here.
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    // Looked at again because the connection may have broken during the pause.
    if (connection->broken()) break;
    std::vector<std::string> ping{"PING"};
    const TimePoint deadline = Clock::now() + kSentinelAnswerLimit;
    if (co_await connection->send_only(std::move(ping), deadline)) break;
  }
}

// Subscribes on one sentinel and passes its announcements on while it answers; how long the
// subscription was held, none when it was not made.
asio::awaitable<std::optional<Clock::duration>> hold_subscription(
    const Options& set, const std::shared_ptr<asio::ssl::context>& tls, const Address& sentinel,
    const SwitchWatch& watch, bool resuming) {
  const Options options = sentinel_options(set, sentinel);
  // The dial, the SUBSCRIBE and its confirmation each get a limit of their own, unlike in
  // ask_one(), where one limit spans both steps.
  const TimePoint opened_by = Clock::now() + kSentinelAnswerLimit;
  Attempt<std::shared_ptr<Connection>> opened = co_await open_by(options, tls, opened_by);
  if (!opened.value) co_return std::nullopt;
  const std::shared_ptr<Connection> connection = std::move(*opened.value);
  std::vector<std::string> subscribe{"SUBSCRIBE", "+switch-master"};
  const TimePoint sent_by = Clock::now() + kSentinelAnswerLimit;
  if (co_await connection->send_only(std::move(subscribe), sent_by)) co_return std::nullopt;
  const TimePoint confirmed_by = Clock::now() + kSentinelAnswerLimit;
  const Attempt<Reply> confirmation = co_await connection->receive(confirmed_by);
  // The confirmation is an array in the older protocol and a push in the newer one. The check for
  // no elements must come before front(), which needs one.
  if (!confirmation.value ||
      (confirmation.value->type != Reply::Type::kArray &&
       confirmation.value->type != Reply::Type::kPush) ||
      confirmation.value->elements.empty() ||
      confirmation.value->elements.front().text != "subscribe") {
    co_return std::nullopt;
  }
  // Counted from the confirmation, so the time spent on connecting does not pass for time held.
  const TimePoint held_since = Clock::now();
  // Called only once the subscription is confirmed: a caller that now asks for the primary again
  // has the announcements running already, so no gap opens between the two.
  if (resuming && watch.resumed) watch.resumed();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Runs beside the loop below, and nothing waits for its end.
  asio::co_spawn(executor, keep_talking(connection), asio::detached);
  while (true) {
    // Set anew for each frame, so any frame, a PING's answer included, extends the subscription.
    const TimePoint heard_by = Clock::now() + kSilenceLimit;
    const Attempt<Reply> frame = co_await connection->receive(heard_by);
    if (!frame.value) break;
    // Gives none for answers to PING and for switches of other masters; such frames only show that
    // the sentinel is there.
    if (std::optional<Address> moved = switched_to(*frame.value, set.master_name)) {
      watch.switched(*moved);
    }
  }
  co_return Clock::now() - held_since;
}

}  // namespace

// Unlike sentinel_options(), keeps the user, password and database, which are meant for the data
// nodes; only what concerns the sentinels is removed.
Options node_options(const Options& set, const Address& node) {
  Options options = set;
  options.host = node.host;
  options.port = node.port;
  options.sentinels.clear();
  options.sentinel_username.clear();
  options.sentinel_password.clear();
  return options;
}

asio::awaitable<Outcome<Address>> ask_primary(const Options& set,
                                              const std::shared_ptr<asio::ssl::context>& tls,
                                              const Address& sentinel) {
  const Options options = sentinel_options(set, sentinel);
  std::vector<std::string> question{"SENTINEL", "get-master-addr-by-name", set.master_name};
  Outcome<Answered> answered = co_await ask_one(options, tls, std::move(question));
  if (!answered) co_return answered.error();
  // A null reply, for a name that the sentinel does not know, becomes a kServer failure here.
  co_return primary_address(answered->reply, set.master_name);
}

asio::awaitable<Outcome<tcp::endpoint>> confirm_primary(
    const Options& set, const std::shared_ptr<asio::ssl::context>& tls, const Address& node) {
  const Options options = node_options(set, node);
  std::vector<std::string> question{"ROLE"};
  Outcome<Answered> answered = co_await ask_one(options, tls, std::move(question));
  if (!answered) co_return answered.error();
  if (const Outcome<void> role = primary_role(answered->reply); !role) co_return role.error();
  // Taken from the connection that answered ROLE, not looked up again: a host name may resolve to
  // several addresses, and only this one has said that it is the primary.
  const std::optional<tcp::endpoint> peer = answered->connection->peer();
  if (!peer) {
    co_return CommandError{CommandError::Kind::kProtocol,
                           "redis: the primary's connection has no address", std::nullopt};
  }
  co_return *peer;
}

// The arguments are taken by value, so the coroutine owns them however long it runs.
asio::awaitable<void> watch_switches(Options set, std::shared_ptr<asio::ssl::context> tls,
                                     SwitchWatch watch) {
  // Without sentinels there is nothing to index, and size() - 1 below would wrap round.
  if (set.sentinels.empty()) co_return;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  SubscriptionBackoff backoff(set.sentinels.size());
  bool held_before = false;
  bool opened_before = false;
  std::size_t last = set.sentinels.size() - 1;  // the first turn is the first sentinel's
  while (true) {
    const SubscriptionBackoff::Next next = backoff.next(last, Clock::now());
    if (next.at > Clock::now()) {
      pause.expires_at(next.at);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // exchange() gives the old value, so the first opening is not reported and each later one is.
    if (std::exchange(opened_before, true) && watch.reconnecting) watch.reconnecting();
    const Address& sentinel = set.sentinels[next.index];
    const std::optional<Clock::duration> held =
        co_await hold_subscription(set, tls, sentinel, watch, held_before);
    // Stays true once a subscription was held. If the first sentinel fails and the second accepts,
    // `reconnecting` is called but `resumed` is not, since nothing had been lost yet.
    held_before = held_before || held.has_value();
    // An attempt that made no subscription is reported to the backoff as held for zero time.
    backoff.ended(next.index, held.value_or(Clock::duration::zero()), Clock::now());
    last = next.index;
  }
}

}  // namespace lib::redis
