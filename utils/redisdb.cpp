#include "utils/redisdb.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/process/logger.hpp"
#include "lib/process/output.hpp"
#include "lib/redis/tls.hpp"
#include "models/issuer_contract.hpp"

namespace utils {

std::shared_ptr<lib::redis::Client> Redis;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::vector<tcp::endpoint> watched_endpoints;
// Without REDIS_WATCHED_ADDR, a sentinel-managed set's watched address is its primary of the
// moment.
bool watching_primary = false;

// IPv4-mapped IPv6 addresses name the same endpoint as their IPv4 form.
tcp::endpoint normalised(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()),
                         endpoint.port());
  }
  return endpoint;
}

// Resolves "host:port" ("[v6]:port" for IPv6 addresses) to its endpoints.
std::vector<tcp::endpoint> resolve_watched(std::string_view host_port) {
  const std::size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == host_port.size()) {
    lib::process::abnormal_stop("REDIS_WATCHED_ADDR must be host:port, got \"" +
                                std::string(host_port) + "\"");
  }
  std::string host(host_port.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  asio::io_context context;
  tcp::resolver resolver(context);
  boost::system::error_code ec;
  const auto results = resolver.resolve(host, std::string(host_port.substr(colon + 1)),
                                        tcp::resolver::numeric_service, ec);
  if (ec) {
    lib::process::abnormal_stop("cannot resolve the watched Redis address " +
                                std::string(host_port) + ": " + ec.message());
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(normalised(entry.endpoint()));
  return endpoints;
}

// Where the URL says Redis is, in an operator's words.
std::string ServerOf(const lib::redis::Options& options) {
  if (options.transport == lib::redis::Transport::kUnix) return options.socket_path;
  if (options.sentinels.empty()) return lib::redis::address_text({options.host, options.port});
  std::string sentinels;
  for (const lib::redis::Address& sentinel : options.sentinels) {
    sentinels += (sentinels.empty() ? "" : ",") + lib::redis::address_text(sentinel);
  }
  return "\"" + options.master_name + "\" of the sentinels " + sentinels;
}

// The innermost cause of a failure text, its part after the last ": " ("connection refused" of
// "dial tcp 127.0.0.1:6379: connect: connection refused").
std::string_view Cause(std::string_view failure) {
  const std::size_t colon = failure.rfind(": ");
  return colon == std::string_view::npos ? failure : failure.substr(colon + 2);
}

// The configured watched address, or the one the URL names; empty when the URL names a Unix
// socket or the sentinels of a set.
std::string watched_address(const lib::redis::Options& options, std::string_view configured) {
  if (!configured.empty()) return std::string(configured);
  if (options.transport == lib::redis::Transport::kUnix || !options.sentinels.empty()) return {};
  return lib::redis::address_text({options.host, options.port});
}

}  // namespace

std::shared_ptr<lib::redis::Client> RedisClientDriver(std::string_view url,
                                                      std::string_view watched_addr) {
  lib::Result<lib::redis::Options> options = lib::redis::parse_url(url);
  if (!options) lib::process::abnormal_stop(options.error().message);
  if (const auto tls = lib::redis::tls_context(*options); !tls) {
    lib::process::abnormal_stop(tls.error().message);
  }
  auto client = std::make_shared<lib::redis::Client>(*options);

  // The check runs on a context of its own, which this thread drives to the end, because the
  // service's loops are not running during start-up. Its connection closes with it.
  std::optional<lib::redis::Outcome<std::string>> pong;
  {
    asio::io_context context;
    lib::redis::Client checker(*options);
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { pong.emplace(co_await checker.ping()); },
        asio::detached);
    context.run();
  }
  if (!pong || !pong->ok()) {
    const std::string failure = pong ? pong->error().message : "redis: ping did not finish";
    lib::process::abnormal_stop(failure, {"Redis at " + ServerOf(*options) +
                                          " (REDIS_URI): " + std::string(Cause(failure))});
  }
  if (**pong == "PONG") lib::process::print_line("Redis is ready");
  // The sentinels' announcements are heard from now on, not from the first request's command.
  client->follow_primary();

  const std::string watched = watched_address(*options, watched_addr);
  watched_endpoints = watched.empty() ? std::vector<tcp::endpoint>() : resolve_watched(watched);
  watching_primary = watched.empty() && !options->sentinels.empty();
  client->set_failover_observer([](const lib::redis::Address& primary) {
    lib::process::log_line("Redis primary is now " + lib::redis::address_text(primary));
  });
  Redis = client;
  return client;
}

asio::awaitable<bool> PingRedis(lib::async::Deadline deadline) {
  const lib::redis::Outcome<std::string> answer = co_await Redis->ping(deadline);
  co_return answer.ok();
}

namespace {

// A reply of a type the command never answers with.
lib::redis::CommandError UnexpectedReply(std::string text) {
  return lib::redis::CommandError{lib::redis::CommandError::Kind::kProtocol, std::move(text),
                                  std::nullopt};
}

}  // namespace

boost::asio::awaitable<lib::redis::Outcome<std::string>> GetPasscodeRecord(
    std::string email, std::optional<lib::async::Deadline> deadline) {
  std::string key = models::PasscodeRecordKey(email);
  co_return co_await Redis->get(std::move(key), deadline);
}

namespace {

// KEYS: the record's attempt key, the address's failure key. ARGV: the attempt key's lifetime in
// seconds, the comparisons per record, the failure budget (0: none), the failure window in
// milliseconds. Answers 0 (compare), 1 (record spent) or 2 (address spent).
constexpr std::string_view kCountOTPAttempt =
    "local budget = tonumber(ARGV[3]) "
    "if budget > 0 then "
    "local failures = redis.call('GET', KEYS[2]) "
    "if failures and not tonumber(failures) then "
    "return redis.error_reply('ERR the failure count is not an integer') end "
    "if failures and tonumber(failures) >= budget then return 2 end "
    "end "
    "local n = redis.call('INCR', KEYS[1]) "
    "if n == 1 then redis.call('EXPIRE', KEYS[1], ARGV[1]) end "
    "if n > tonumber(ARGV[2]) then return 1 end "
    "if budget > 0 and redis.call('INCR', KEYS[2]) == 1 then "
    "redis.call('PEXPIRE', KEYS[2], ARGV[4]) end "
    "return 0";

// DECR only where the count still exists: a DECR of an expired key would leave a count of -1
// that never expires.
constexpr std::string_view kGiveBackOTPFailure =
    "if redis.call('EXISTS', KEYS[1]) == 1 then redis.call('DECR', KEYS[1]) end return 0";

}  // namespace

boost::asio::awaitable<lib::redis::Outcome<OTPAttempt>> CountOTPAttempt(
    std::string email, std::uint64_t counter, PasscodeLimits limits,
    std::optional<lib::async::Deadline> deadline) {
  std::vector<std::string> script{"EVAL",
                                  std::string(kCountOTPAttempt),
                                  "2",
                                  models::PasscodeAttemptKey(email, counter),
                                  models::PasscodeFailureKey(email),
                                  std::to_string(kOTPAttemptsLifetimeSeconds),
                                  std::to_string(limits.per_record),
                                  std::to_string(limits.max_failures),
                                  std::to_string(limits.failure_window.count())};
  lib::redis::Outcome<lib::redis::Reply> counted =
      co_await Redis->command(std::move(script), deadline);
  if (!counted) co_return counted.error();
  if (counted->type != lib::redis::Reply::Type::kInteger || counted->integer < 0 ||
      counted->integer > 2) {
    co_return UnexpectedReply("redis: the attempt count did not answer 0, 1 or 2");
  }
  co_return static_cast<OTPAttempt>(counted->integer);
}

boost::asio::awaitable<lib::redis::Outcome<void>> GiveBackOTPFailure(
    std::string email, std::optional<lib::async::Deadline> deadline) {
  std::vector<std::string> script{"EVAL", std::string(kGiveBackOTPFailure), "1",
                                  models::PasscodeFailureKey(email)};
  lib::redis::Outcome<lib::redis::Reply> given =
      co_await Redis->command(std::move(script), deadline);
  if (!given) co_return given.error();
  co_return lib::redis::Outcome<void>{};
}

boost::asio::awaitable<lib::redis::Outcome<void>> ClearOTPFailures(
    std::string email, std::optional<lib::async::Deadline> deadline) {
  std::vector<std::string> remove{"DEL", models::PasscodeFailureKey(email)};
  lib::redis::Outcome<lib::redis::Reply> removed =
      co_await Redis->command(std::move(remove), deadline);
  if (!removed) co_return removed.error();
  co_return lib::redis::Outcome<void>{};
}

namespace {

// The count and the milliseconds left of the window, in one round trip and atomically, so that
// concurrent requests of one client never start two windows.
constexpr std::string_view kCountClientRequest =
    "local n = redis.call('INCR', KEYS[1]) "
    "local left = redis.call('PTTL', KEYS[1]) "
    "if left < 0 then redis.call('PEXPIRE', KEYS[1], ARGV[1]) left = tonumber(ARGV[1]) end "
    "return {n, left}";

}  // namespace

boost::asio::awaitable<lib::redis::Outcome<ClientWindow>> CountClientRequest(
    std::string group, std::string client, std::chrono::milliseconds window,
    std::optional<lib::async::Deadline> deadline) {
  std::vector<std::string> script{"EVAL", std::string(kCountClientRequest), "1",
                                  "client-limit:" + group + ":" + client,
                                  std::to_string(window.count())};
  lib::redis::Outcome<lib::redis::Reply> counted =
      co_await Redis->command(std::move(script), deadline);
  if (!counted) co_return counted.error();
  const auto& parts = counted->elements;
  if (counted->type != lib::redis::Reply::Type::kArray || parts.size() != 2 ||
      parts[0].type != lib::redis::Reply::Type::kInteger ||
      parts[1].type != lib::redis::Reply::Type::kInteger) {
    co_return UnexpectedReply("redis: the client count did not answer two integers");
  }
  co_return ClientWindow{parts[0].integer, std::chrono::milliseconds(parts[1].integer)};
}

bool IsWatchedRedisRefusal(const lib::redis::CommandError& error) {
  if (!error.refused_at) return false;
  const tcp::endpoint refused = normalised(*error.refused_at);
  if (watching_primary) {
    const std::optional<tcp::endpoint> primary = Redis->primary_endpoint();
    return primary && normalised(*primary) == refused;
  }
  for (const tcp::endpoint& endpoint : watched_endpoints) {
    if (endpoint == refused) return true;
  }
  return false;
}

}  // namespace utils
