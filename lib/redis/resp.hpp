// The Redis wire protocol: commands written as arrays of bulk strings, and replies of both
// protocol versions read without recursion and with a bound on nesting, since the bytes come
// from the network.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/redis/reply.hpp"

namespace lib::redis {

inline constexpr std::size_t kMaxNesting = 256;
inline constexpr std::int64_t kMaxBulkLength = 512 * 1024 * 1024;

struct ParseResult {
  enum class Status { kComplete, kIncomplete, kMalformed };
  Status status = Status::kIncomplete;
  Reply reply;           // kComplete
  std::size_t used = 0;  // kComplete: bytes of data that the reply took
  std::string problem;   // kMalformed
};

// Reads the first reply in data. Attributes are read and dropped.
ParseResult parse_reply(std::string_view data);

// Appends a command in the request format.
void encode_command(std::string& out, const std::vector<std::string>& args);

}  // namespace lib::redis
