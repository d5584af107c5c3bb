// The process-wide Redis client: connected and checked at start-up, then shared by every
// request; and the recognition of a refused connection at the watched Redis address.
#pragma once

#include <memory>
#include <string_view>

#include "lib/redis/client.hpp"

namespace utils {

// Set once by RedisClientDriver, before serving; only read afterwards.
extern std::shared_ptr<lib::redis::Client> Redis;

// Parses the URL, creates the client and sends PING, printing "Redis is ready" when the answer
// is "PONG". Runs to its end on the calling thread, before any event loop runs. Any failure
// ends the process by an abnormal stop.
// Also fixes the watched address: REDIS_WATCHED_ADDR ("host:port") when set, otherwise the
// host and port that the URL names.
std::shared_ptr<lib::redis::Client> RedisClientDriver(std::string_view url);

// True when the failure is a refused TCP connection at one of the watched address's endpoints.
bool IsWatchedRedisRefusal(const lib::redis::CommandError& error);

}  // namespace utils
