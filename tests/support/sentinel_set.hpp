// A throw-away sentinel-managed set for tests: a primary, its replica and sentinels that watch
// them, each a process of its own on a free loopback port, with the quick failover of a test
// (down after 1 s). The nodes are killed, frozen and started again through RedisServer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/redis_server.hpp"

namespace test {

class SentinelSet {
 public:
  static constexpr const char* kMasterName = "mymaster";

  // Returns once every sentinel knows the replica and the other sentinels, so that a failover
  // can be agreed on.
  explicit SentinelSet(std::size_t sentinels = 3);

  // Node 0 starts as the primary, node 1 as its replica.
  RedisServer& node(std::size_t index) { return *nodes_.at(index); }
  RedisServer& sentinel(std::size_t index) { return *sentinels_.at(index); }

  // "redis-sentinel://127.0.0.1:<port>,..." followed by suffix and "#mymaster".
  std::string url(const std::string& suffix = "") const;

  // The port that the sentinel names as the primary, 0 when it does not answer.
  std::uint16_t named_primary(std::size_t sentinel) const;

  // Waits until every sentinel that answers names the port as the primary; false when the limit
  // passes first.
  bool wait_named(std::uint16_t port, std::chrono::seconds limit) const;

  // Waits until the replica has taken every write that the primary has.
  void replicate() const;

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
  std::vector<std::unique_ptr<RedisServer>> sentinels_;
};

// The lines of a sentinel's configuration that watch a primary on loopback.
std::vector<std::string> sentinel_config(std::uint16_t primary_port, int quorum);

// The value of a field of "INFO" or "SENTINEL master" output ("name:value" lines, or names and
// values on alternate lines); empty when absent.
std::string field_of(const std::string& output, const std::string& name);

}  // namespace test
