#include "lib/core/cpus.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string_view>

namespace {

TEST(CpuQuota, CgroupV2CpuMaxRoundsUpAndIgnoresNoLimit) {
  const struct {
    std::string_view text;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2u},   {"150000 100000", 2u},
      {"50000 100000\n", 1u},         {"garbage", std::nullopt}, {"-1 100000", std::nullopt},
      {"100000 0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::cpu_quota_v2(c.text), c.cpus) << c.text;
}

TEST(CpuQuota, CgroupV1QuotaOfMinusOneIsNoLimit) {
  EXPECT_EQ(lib::cpu_quota_v1(-1, 100000), std::nullopt);
  EXPECT_EQ(lib::cpu_quota_v1(300000, 100000), 3u);
  EXPECT_EQ(lib::cpu_quota_v1(10000, 100000), 1u);
}

TEST(UsableCpus, NeverMoreThanTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const unsigned cpus = lib::usable_cpus();
  EXPECT_GE(cpus, 1u);
  EXPECT_LE(cpus, static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
