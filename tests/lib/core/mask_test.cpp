#include "lib/core/mask.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(Mask, HidesOnlyThePasswords) {
  const std::pair<std::string, std::string> cases[] = {
      {"redis://:secret@host:6379/0", "redis://:xxxxx@host:6379/0"},
      {"redis://user:secret@host", "redis://user:xxxxx@host"},
      {"mongodb://u:p%40ss@h1:1,h2:2/db?replicaSet=r",
       "mongodb://u:xxxxx@h1:1,h2:2/db?replicaSet=r"},
      {"mongodb://user@host/", "mongodb://user@host/"},
      {"redis://host:6379", "redis://host:6379"},
      // The sentinels' own password, and any parameter whose name ends in "password".
      {"redis-sentinel://:secret@s1,s2:26380/0?sentinel_password=other&protocol=2#mymaster",
       "redis-sentinel://:xxxxx@s1,s2:26380/0?sentinel_password=xxxxx&protocol=2#mymaster"},
      // User names stay, as the URL's own does; the certificate files are no secrets.
      {"rediss-sentinel://app:pw@s1?sentinel_username=watcher&sentinel_password=w&ssl_keyfile=/k#m",
       "rediss-sentinel://app:xxxxx@s1?sentinel_username=watcher&sentinel_password=xxxxx&ssl_"
       "keyfile=/k#m"},
      {"mongodb://h/?w=1&tlsCertificateKeyFilePassword=k",
       "mongodb://h/?w=1&tlsCertificateKeyFilePassword=xxxxx"},
      {"redis://h?password_hint=1&password&PASSWORD=p#x?password=y",
       "redis://h?password_hint=1&password&PASSWORD=xxxxx#x?password=y"},
      {"", ""},
      {"not a url", "not a url"},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(lib::mask_url_password(url), masked) << url;
}

TEST(Mask, KeepsOfAnAddressItsFirstCharacterAndDomain) {
  const std::pair<std::string, std::string> cases[] = {
      {"alice@example.com", "a***@example.com"},
      {"a@example.com", "a***@example.com"},
      {"@example.com", "***@example.com"},
      // The last "@" separates the domain, as a quoted local part may hold one.
      {"\"a@b\"@example.com", "\"***@example.com"},
      {"élise@example.com", "é***@example.com"},
      {"no-at-sign", "n***"},
      {"", "***"},
  };
  for (const auto& [address, masked] : cases) {
    EXPECT_EQ(lib::mask_email(address), masked) << address;
  }
}

}  // namespace
