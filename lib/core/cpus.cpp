/*
 * Works out a CPU count from the affinity mask and lowers it to the tightest cgroup quota found.
 * The process's cgroup paths come from /proc/self/cgroup, and the quota files are then looked up
 * below /sys/fs/cgroup for both hierarchies. A file that cannot be read or parsed yields nullopt
 * and sets no limit, so the affinity count stands.
 */
#include "lib/core/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace lib {

namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<long long> parse_integer(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requires the whole text to be a number, so "100x" is refused rather than read as 100.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

unsigned affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread. The call fails when the kernel's mask is larger than
  // cpu_set_t; the fallback may itself report 0, hence the floor of 1 below.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The cgroup path of this process for the v2 hierarchy ("0::/path"), or for the v1 "cpu"
// controller.
std::optional<std::string> cgroup_path(std::string_view controller) {
  const std::optional<std::string> table = read_file("/proc/self/cgroup");
  if (!table) return std::nullopt;
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t first = line.find(':');
    // If first is npos, first + 1 wraps to 0, which is harmless: the next check skips the line.
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string_view controllers =
        std::string_view(line).substr(first + 1, second - first - 1);
    // An empty controller matches only an empty list, as in "0::/path". Otherwise the list is
    // compared item by item, so "cpu" matches "cpu,cpuacct" but not "cpuset".
    bool match = controllers == controller;
    if (!controller.empty()) {
      std::string_view rest = controllers;
      while (!match && !rest.empty()) {
        const std::size_t comma = rest.find(',');
        match = rest.substr(0, comma) == controller;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
    if (match) return line.substr(second + 1);
  }
  return std::nullopt;
}

// The smallest quota on the way from the process's cgroup up to the root: a parent's limit
// binds its children.
std::optional<unsigned> cgroup_quota() {
  std::optional<unsigned> smallest;
  const auto lower = [&smallest](std::optional<unsigned> quota) {
    if (quota && (!smallest || *quota < *smallest)) smallest = quota;
  };
  if (std::optional<std::string> path = cgroup_path("")) {
    // For "/a/b" this reads the limits of "/a/b", "/a" and finally the empty path, which is the
    // mount's root.
    for (std::string dir = *path;; dir = dir.substr(0, dir.rfind('/'))) {
      if (const auto text = read_file("/sys/fs/cgroup" + dir + "/cpu.max")) {
        lower(cpu_quota_v2(*text));
      }
      if (dir.empty() || dir == "/") break;
    }
  }
  if (std::optional<std::string> path = cgroup_path("cpu")) {
    for (const std::string& root :
         {std::string("/sys/fs/cgroup/cpu"), std::string("/sys/fs/cgroup/cpu,cpuacct")}) {
      const auto quota = read_file(root + *path + "/cpu.cfs_quota_us");
      const auto period = read_file(root + *path + "/cpu.cfs_period_us");
      if (!quota || !period) continue;
      const auto q = parse_integer(*quota);
      const auto p = parse_integer(*period);
      if (q && p) lower(cpu_quota_v1(*q, *p));
    }
  }
  return smallest;
}

}  // namespace

std::optional<unsigned> cpu_quota_v1(long long quota_us, long long period_us) {
  // A v1 quota of -1 means unlimited.
  if (quota_us <= 0 || period_us <= 0) return std::nullopt;
  // Rounds up: 150000 over 100000 gives 249999 / 100000 = 2.
  return static_cast<unsigned>(std::max(1LL, (quota_us + period_us - 1) / period_us));
}

std::optional<unsigned> cpu_quota_v2(std::string_view cpu_max) {
  const std::size_t blank = cpu_max.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view quota = cpu_max.substr(0, blank);
  if (quota == "max") return std::nullopt;
  const auto q = parse_integer(quota);
  const auto p = parse_integer(cpu_max.substr(blank + 1));
  if (!q || !p) return std::nullopt;
  return cpu_quota_v1(*q, *p);
}

unsigned usable_cpus() {
  // A local static is initialised once even if several threads make the first call together.
  static const unsigned cpus = [] {
    unsigned count = affinity_cpus();
    if (const std::optional<unsigned> quota = cgroup_quota()) count = std::min(count, *quota);
    return std::max(1u, count);
  }();
  return cpus;
}

}  // namespace lib
