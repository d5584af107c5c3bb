/*
 * Starts a primary, a replica and a number of sentinels as separate RedisServer processes, and
 * learns their state by running cli commands and picking fields out of the printed text. The
 * constructor goes in order of dependence: the primary, the replica once it is linked, the
 * sentinels, then a wait until they know the replica and one another. Later calls build on
 * named_primary, which asks a single sentinel: wait_named compares the answers, and replicate uses
 * the first sentinel's to find the node to ask.
 */
#include "tests/support/sentinel_set.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace test {

namespace {

using namespace std::chrono_literals;

// Polls the condition every 50 ms until it holds or the limit passes.
template <class Condition>
bool eventually(std::chrono::seconds limit, Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // The clock is read only after a failed check, so the condition runs at least once even with a
    // limit of zero, and a slow condition can overrun the limit by its own duration.
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool replica_linked(const RedisServer& replica) {
  return field_of(replica.cli({"INFO", "replication"}), "master_link_status") == "up";
}

}  // namespace

std::string field_of(const std::string& output, const std::string& name) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // INFO ends its lines with "\r\n" and getline removes only the "\n"; with the "\r" left on,
    // "up" would never compare equal.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
    // The alternate-line form: after a line "num-slaves" the next line, "1", is the value.
    if (line == name) {
      std::string value;
      std::getline(lines, value);
      return value;
    }
  }
  return {};
}

// A node is down after 3 s without an answer: with less, a node that is only starved of CPU on a
// loaded 2-CPU machine (sanitised tests beside it) was seen taken for dead, and a second failover
// followed the one a test made.
std::vector<std::string> sentinel_config(std::uint16_t primary_port, int quorum) {
  const std::string master = SentinelSet::kMasterName;
  return {
      "sentinel monitor " + master + " 127.0.0.1 " + std::to_string(primary_port) + " " +
          std::to_string(quorum),
      "sentinel down-after-milliseconds " + master + " 3000",
      "sentinel failover-timeout " + master + " 6000",
      "sentinel parallel-syncs " + master + " 1",
  };
}

SentinelSet::SentinelSet(std::size_t sentinels) {
  nodes_.push_back(std::make_unique<RedisServer>());
  const std::string primary_port = std::to_string(nodes_[0]->port());
  nodes_.push_back(std::make_unique<RedisServer>(
      RedisServerConfig{.extra_args = {"--replicaof", "127.0.0.1", primary_port}}));
  if (!eventually(10s, [this] { return replica_linked(*nodes_[1]); })) {
    throw std::runtime_error("the replica did not link to its primary");
  }
  // A lone sentinel has nobody to agree with, so a quorum of 2 could never be reached; with the
  // default three, two have to agree.
  const int quorum = sentinels >= 2 ? 2 : 1;
  for (std::size_t i = 0; i < sentinels; ++i) {
    sentinels_.push_back(std::make_unique<RedisServer>(
        RedisServerConfig{.sentinel_config = sentinel_config(nodes_[0]->port(), quorum)}));
  }
  const std::string others = std::to_string(sentinels - 1);
  for (const auto& watcher : sentinels_) {
    // With three sentinels, each has to report one replica and "2" others before the next is
    // asked.
    const bool ready = eventually(20s, [&] {
      const std::string master = watcher->cli({"SENTINEL", "master", kMasterName});
      return field_of(master, "num-slaves") == "1" &&
             field_of(master, "num-other-sentinels") == others;
    });
    if (!ready) throw std::runtime_error("the sentinels did not find each other and the replica");
  }
}

std::string SentinelSet::url(const std::string& suffix) const {
  std::string url = "redis-sentinel://";
  for (std::size_t i = 0; i < sentinels_.size(); ++i) {
    if (i > 0) url += ",";
    url += "127.0.0.1:" + std::to_string(sentinels_[i]->port());
  }
  return url + suffix + "#" + kMasterName;
}

std::uint16_t SentinelSet::named_primary(std::size_t sentinel) const {
  std::istringstream answer(
      sentinels_.at(sentinel)->cli({"SENTINEL", "get-master-addr-by-name", kMasterName}));
  std::string host;
  std::string port;
  // The reply is the host on one line and the port on the next; fewer lines, or a port that is not
  // a number, count as no answer.
  if (!std::getline(answer, host) || !std::getline(answer, port)) return 0;
  try {
    return static_cast<std::uint16_t>(std::stoi(port));
  } catch (const std::exception&) {
    return 0;
  }
}

bool SentinelSet::wait_named(std::uint16_t port, std::chrono::seconds limit) const {
  return eventually(limit, [&] {
    for (std::size_t i = 0; i < sentinels_.size(); ++i) {
      const std::uint16_t named = named_primary(i);
      // A sentinel that gives 0 is passed over, so one that a test has killed does not hold up the
      // wait.
      if (named != 0 && named != port) return false;
    }
    return true;
  });
}

void SentinelSet::replicate() const {
  // Sentinel 0 decides which node is the primary, so after a failover the promoted node is asked
  // and not node 0.
  const auto primary = std::find_if(nodes_.begin(), nodes_.end(), [this](const auto& node) {
    return node->port() == named_primary(0);
  });
  if (primary == nodes_.end()) throw std::runtime_error("no node is the named primary");
  if ((*primary)->cli({"WAIT", "1", "5000"}) != "1") {
    throw std::runtime_error("the replica did not take the primary's writes");
  }
}

}  // namespace test
