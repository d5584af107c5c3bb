#include "lib/core/mask.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(Mask, HidesOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"redis://:secret@host:6379/0", "redis://:xxxxx@host:6379/0"},
      {"redis://user:secret@host", "redis://user:xxxxx@host"},
      {"mongodb://u:p%40ss@h1:1,h2:2/db?replicaSet=r",
       "mongodb://u:xxxxx@h1:1,h2:2/db?replicaSet=r"},
      {"mongodb://user@host/", "mongodb://user@host/"},
      {"redis://host:6379", "redis://host:6379"},
      {"", ""},
      {"not a url", "not a url"},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(lib::mask_url_password(url), masked) << url;
}

}  // namespace
