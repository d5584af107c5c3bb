// The process-wide Redis client: connected and checked at start-up, then shared by every
// request; and the recognition of a refused connection at the watched Redis address.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/async/blocking.hpp"
#include "lib/redis/client.hpp"

namespace utils {

// Set once by RedisClientDriver, before serving; only read afterwards.
extern std::shared_ptr<lib::redis::Client> Redis;

// Parses the URL, creates the client and sends PING, printing "Redis is ready" when the answer
// is "PONG". Runs to its end on the calling thread, before any event loop runs. Any failure
// ends the process by an abnormal stop.
// Also fixes the watched address: REDIS_WATCHED_ADDR ("host:port") when set, otherwise the
// host and port that the URL names, or for a sentinel-managed set whichever primary the
// sentinels named last. Each move of that primary is a logger line.
// A failure that ends start-up is followed by a line naming the server, the variable and the
// cause ("Redis at 127.0.0.1:6379 (REDIS_URI): connection refused"). watched_addr is
// REDIS_WATCHED_ADDR, empty when unset.
std::shared_ptr<lib::redis::Client> RedisClientDriver(std::string_view url,
                                                      std::string_view watched_addr = {});

// Whether Redis answers PING before the deadline, on the caller's event loop.
boost::asio::awaitable<bool> PingRedis(lib::async::Deadline deadline);

// True when the failure is a refused TCP connection at one of the watched address's endpoints.
bool IsWatchedRedisRefusal(const lib::redis::CommandError& error);

// Passcode comparisons are counted per address and passcode record under
// models::PasscodeAttemptKey, so that a new record
// starts a new count and a record re-sent with the same counter (the same passcode) keeps its
// count; a count lives for a day from its first attempt.
inline constexpr std::int64_t kOTPAttemptsLifetimeSeconds = 86400;

// Counts one more comparison atomically (INCR, and EXPIRE on the first) and gives the count,
// this attempt included.
boost::asio::awaitable<lib::redis::Outcome<std::int64_t>> CountOTPAttempt(
    std::string email, std::uint64_t counter, std::optional<lib::async::Deadline> deadline);

// A client's requests to a group of routes within the current window, counted under
// "client-limit:" + group + ":" + client. The first request of a window starts it, and the key
// expires with it, so every instance shares the count and a restart keeps it.
struct ClientWindow {
  std::int64_t requests = 0;               // this one included
  std::chrono::milliseconds remaining{0};  // until the window ends
};

// Counts one more request atomically (one script: INCR, and PEXPIRE when the key has no
// expiry yet).
boost::asio::awaitable<lib::redis::Outcome<ClientWindow>> CountClientRequest(
    std::string group, std::string client, std::chrono::milliseconds window,
    std::optional<lib::async::Deadline> deadline);

}  // namespace utils
