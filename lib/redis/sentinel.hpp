// The conversation with the sentinels of a sentinel-managed set and with its data nodes: which
// address a sentinel names as the primary, whether a server says it is the primary, and the
// subscription to the sentinels' announcements that the primary has moved. Each runs on the
// executor of the coroutine that awaits it, over connections of its own, in TLS with the context
// given when the set's transport is kTls.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "lib/redis/error.hpp"
#include "lib/redis/options.hpp"
#include "lib/redis/reply.hpp"
#include "lib/redis/sentinel_replies.hpp"

namespace lib::redis {

// How long one sentinel, or one server asked for its role, has to answer, dial and handshake
// included, before it is skipped.
inline constexpr std::chrono::seconds kSentinelAnswerLimit{1};

// The address that the sentinel names as the primary of set.master_name; a kServer failure when
// it knows no master of that name.
boost::asio::awaitable<Outcome<Address>> ask_primary(
    const Options& set, const std::shared_ptr<boost::asio::ssl::context>& tls,
    const Address& sentinel);

// The options of a connection to the set's data node at `node`: the URL's own, at that address.
Options node_options(const Options& set, const Address& node);

// The endpoint reached when the server at `node` answers ROLE with "master"; a kServer failure
// when it answers another role.
boost::asio::awaitable<Outcome<boost::asio::ip::tcp::endpoint>> confirm_primary(
    const Options& set, const std::shared_ptr<boost::asio::ssl::context>& tls, const Address& node);

struct SwitchWatch {
  // A sentinel announced that the primary moved to this address.
  std::function<void(const Address&)> switched;
  // The subscription was lost and is back, on this sentinel or another: a move may have gone
  // unannounced meanwhile.
  std::function<void()> resumed;
  // A connection for the subscription is opened again, after a failure or a loss.
  std::function<void()> reconnecting;
};

// Keeps one subscription to a sentinel's "+switch-master" channel, taking the sentinels in turn
// whenever the one subscribed to fails or stops answering, each after its pause (see
// subscription_backoff.hpp); runs until its loop stops. A PING each second tells a silent
// sentinel from a quiet one.
boost::asio::awaitable<void> watch_switches(Options set,
                                            std::shared_ptr<boost::asio::ssl::context> tls,
                                            SwitchWatch watch);

}  // namespace lib::redis
