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

// The passcode record of the address as the verification issuer stored it, under
// models::PasscodeRecordKey; a missing record is the kNil failure "redis: nil".
boost::asio::awaitable<lib::redis::Outcome<std::string>> GetPasscodeRecord(
    std::string email, std::optional<lib::async::Deadline> deadline);

// Passcode comparisons are counted per address and passcode record under
// models::PasscodeAttemptKey, so that a new record starts a new count and a record re-sent with
// the same counter (the same passcode) keeps its count; a count lives for a day from its first
// attempt. Wrong passcodes are also counted per address under models::PasscodeFailureKey, over
// all of its records, so that asking for new passcodes brings no fresh guesses.
inline constexpr std::int64_t kOTPAttemptsLifetimeSeconds = 86400;

struct PasscodeLimits {
  std::int64_t per_record = 0;                  // comparisons of one record
  std::int64_t max_failures = 0;                // wrong passcodes of one address; 0: no budget
  std::chrono::milliseconds failure_window{0};  // from the first failure counted
};

enum class OTPAttempt {
  kCompare,       // counted, and counted as a failure too until GiveBackOTPFailure says not
  kRecordSpent,   // the record's comparisons are used up
  kAddressSpent,  // the address's failures reached the budget; nothing was counted
};

// Decides and counts one more comparison in one atomic step, so that concurrent guesses can
// never pass either limit: the address's budget first, then the record's count (INCR, EXPIRE on
// the first), then the failure, which a passcode that matches gives back.
boost::asio::awaitable<lib::redis::Outcome<OTPAttempt>> CountOTPAttempt(
    std::string email, std::uint64_t counter, PasscodeLimits limits,
    std::optional<lib::async::Deadline> deadline);

// Takes back the failure that CountOTPAttempt counted for a passcode that matched; a count that
// has expired meanwhile stays gone.
boost::asio::awaitable<lib::redis::Outcome<void>> GiveBackOTPFailure(
    std::string email, std::optional<lib::async::Deadline> deadline);

// Ends the address's run of failures once its account is active.
boost::asio::awaitable<lib::redis::Outcome<void>> ClearOTPFailures(
    std::string email, std::optional<lib::async::Deadline> deadline);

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
