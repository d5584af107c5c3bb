#include "lib/redis/options.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "lib/core/cpus.hpp"

namespace lib::redis {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

struct ErrorCase {
  const char* url;
  const char* error;
};

TEST(RedisUrl, RefusedUrlsGiveTheirExactText) {
  const ErrorCase cases[] = {
      {"http://localhost:6379", "redis: invalid URL scheme: http"},
      {"localhost:6379", "redis: invalid URL scheme: localhost"},
      {"redis://localhost/1/2", "redis: invalid URL path: /1/2"},
      {"redis://localhost/3/", "redis: invalid URL path: /3/"},
      {"redis://localhost/abc", "redis: invalid database number: \"abc\""},
      {"unix://", "redis: empty unix socket path"},
      {"unix:%20%20", "redis: empty unix socket path"},
      {"redis://localhost?db=x", "redis: invalid database number: \"x\" is not a decimal integer"},
      {"redis://localhost?protocol=three",
       "redis: invalid protocol number: \"three\" is not a decimal integer"},
      {"redis://localhost?max_retries=99999999999",
       "redis: invalid max_retries number: \"99999999999\" is out of range"},
      {"redis://localhost?dial_timeout=5x",
       "redis: invalid dial_timeout duration: unknown unit \"x\" in duration \"5x\""},
      {"redis://localhost?read_timeout=1.5",
       "redis: invalid read_timeout duration: missing unit in duration \"1.5\""},
      {"redis://localhost?write_timeout=s",
       "redis: invalid write_timeout duration: invalid duration \"s\""},
      {"redis://localhost?pool_fifo=yes",
       "redis: invalid pool_fifo boolean: expected true/false/1/0 or an empty string, got "
       "\"yes\""},
      {"redis://localhost?idle_timeout=x",
       "redis: invalid idle_timeout duration: invalid duration \"x\""},
      {"redis://localhost?max_conn_age=1q",
       "redis: invalid max_conn_age duration: unknown unit \"q\" in duration \"1q\""},
      {"redis://localhost?zeta=1&alpha=2&alpha=3", "redis: unexpected option: alpha, zeta"},
      // The first failing parameter in table order wins; unknown ones only come last.
      {"redis://localhost?zz=1&pool_size=x&protocol=y",
       "redis: invalid protocol number: \"y\" is not a decimal integer"},
      {"redis://localhost?conn_max_lifetime=x&db=q",
       "redis: invalid database number: \"q\" is not a decimal integer"},
      {"redis://localhost?bogus=1&min_idle_conns=x",
       "redis: invalid min_idle_conns number: \"x\" is not a decimal integer"},
      // A path error comes before any parameter error.
      {"redis://localhost/a?db=x", "redis: invalid database number: \"a\""},
      // With the main name present, the old name is not read at all.
      {"redis://localhost?conn_max_idle_time=1s&idle_timeout=bad&conn_max_lifetime=2s&max_conn_"
       "age=bad&other=1",
       "redis: unexpected option: other"},
      {"redis://user:secret@local host:6379",
       "redis: cannot parse URL \"redis://user:xxxxx@local host:6379\": "},
      {"redis://:secret@localhost:99999",
       "redis: cannot parse URL \"redis://:xxxxx@localhost:99999\": invalid port \"99999\""},
      // A sentinel-managed set: the sentinels, then the master's name after "#".
      {"redis-sentinel://:secret@s1.test,s2.test",
       "redis: cannot parse URL \"redis-sentinel://:xxxxx@s1.test,s2.test\": no master name after "
       "\"#\""},
      {"redis-sentinel://s1.test/1#",
       "redis: cannot parse URL \"redis-sentinel://s1.test/1#\": no "
       "master name after \"#\""},
      {"redis-sentinel://#mymaster",
       "redis: cannot parse URL \"redis-sentinel://#mymaster\": invalid sentinel address \"\""},
      {"redis-sentinel://s1.test,,s2.test#m",
       "redis: cannot parse URL \"redis-sentinel://s1.test,,s2.test#m\": invalid sentinel address "
       "\"\""},
      {"redis-sentinel://s1.test,s2.test:0#m",
       "redis: cannot parse URL \"redis-sentinel://s1.test,s2.test:0#m\": invalid port \"0\""},
      {"redis-sentinel://:pw@s1.test:2x?sentinel_password=secret#m",
       "redis: cannot parse URL \"redis-sentinel://:xxxxx@s1.test:2x?sentinel_password=xxxxx#m\": "
       "invalid sentinel address \"s1.test:2x\""},
      {"redis-sentinel://s1.test/2/3#m", "redis: invalid URL path: /2/3"},
      {"redis-sentinel://s1.test?sentinel_password=pw&bogus=1#m",
       "redis: unexpected option: bogus"},
      {"redis://localhost?sentinel_password=pw", "redis: unexpected option: sentinel_password"},
      {"redis://localhost?sentinel_username=u", "redis: unexpected option: sentinel_username"},
      // The certificate files belong to the TLS forms only, and a key to its certificate.
      {"redis://localhost?ssl_ca_certs=/ca.pem&ssl_certfile=/c.pem&ssl_keyfile=/k.pem",
       "redis: unexpected option: ssl_ca_certs, ssl_certfile, ssl_keyfile"},
      {"redis-sentinel://s1.test?ssl_ca_certs=/ca.pem#m", "redis: unexpected option: ssl_ca_certs"},
      {"unix:///tmp/r.sock?ssl_certfile=/c.pem", "redis: unexpected option: ssl_certfile"},
      {"rediss://localhost?ssl_keyfile=/k.pem", "redis: ssl_keyfile without ssl_certfile"},
      {"rediss-sentinel://:pw@s1.test?sentinel_password=secret#",
       "redis: cannot parse URL \"rediss-sentinel://:xxxxx@s1.test?sentinel_password=xxxxx#\": no "
       "master name after \"#\""},
      {"rediss-sentinel://s1.test,:1#m",
       "redis: cannot parse URL \"rediss-sentinel://s1.test,:1#m\": invalid sentinel address "
       "\":1\""},
      // An empty query holds one parameter without a name, a fragment after it or not.
      {"redis://localhost?", "redis: unexpected option: "},
      {"redis://localhost?#m", "redis: unexpected option: "},
      {"redis-sentinel://s1.test?#m", "redis: unexpected option: "},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.url);
    const lib::Result<Options> parsed = parse_url(c.url);
    ASSERT_FALSE(parsed.ok());
    const std::string expected = c.error;
    if (expected.back() == ' ') {
      EXPECT_EQ(parsed.error().message.rfind(expected, 0), 0u) << parsed.error().message;
      EXPECT_EQ(parsed.error().message.find("secret"), std::string::npos);
    } else {
      EXPECT_EQ(parsed.error().message, expected);
    }
  }
}

TEST(RedisUrl, AddressTextBracketsIPv6) {
  EXPECT_EQ(address_text({"127.0.0.1", 26379}), "127.0.0.1:26379");
  EXPECT_EQ(address_text({"::1", 6379}), "[::1]:6379");
  EXPECT_EQ(address_text({"cache.test", 1}), "cache.test:1");
}

TEST(RedisUrl, DefaultsOfAPlainUrl) {
  const lib::Result<Options> parsed = parse_url("redis://");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const Options& o = *parsed;
  EXPECT_EQ(o.transport, Transport::kTcp);
  EXPECT_EQ(o.host, "localhost");
  EXPECT_EQ(o.port, 6379);
  EXPECT_EQ(o.db, 0);
  EXPECT_EQ(o.protocol, 3);
  EXPECT_EQ(o.max_retries, 3);
  EXPECT_EQ(o.min_retry_backoff, Limit(8ms));
  EXPECT_EQ(o.max_retry_backoff, Limit(512ms));
  EXPECT_EQ(o.dial_timeout, Limit(5s));
  EXPECT_EQ(o.read_timeout, Limit(3s));
  EXPECT_EQ(o.write_timeout, Limit(3s));
  EXPECT_EQ(o.pool_timeout, Limit(4s));
  EXPECT_EQ(o.pool_size, 10 * static_cast<int>(lib::usable_cpus()));
  EXPECT_FALSE(o.pool_fifo);
  EXPECT_EQ(o.conn_max_idle_time, Limit(30min));
  EXPECT_EQ(o.conn_max_lifetime, Limit());
  EXPECT_TRUE(o.username.empty());
  EXPECT_TRUE(o.password.empty());
  EXPECT_TRUE(o.client_name.empty());
}

struct OkCase {
  const char* url;
  std::function<void(const Options&)> check;
};

TEST(RedisUrl, AcceptedUrlsSetTheirOptions) {
  const OkCase cases[] = {
      {"redis://user:p%40ss@example.test:6380/2",
       [](const Options& o) {
         EXPECT_EQ(o.username, "user");
         EXPECT_EQ(o.password, "p@ss");
         EXPECT_EQ(o.host, "example.test");
         EXPECT_EQ(o.port, 6380);
         EXPECT_EQ(o.db, 2);
       }},
      {"redis://:only@host",
       [](const Options& o) {
         EXPECT_EQ(o.username, "");
         EXPECT_EQ(o.password, "only");
         EXPECT_EQ(o.port, 6379);
       }},
      {"redis://host/3?db=1", [](const Options& o) { EXPECT_EQ(o.db, 1); }},
      {"redis://host/?db=", [](const Options& o) { EXPECT_EQ(o.db, 0); }},
      {"redis://[::1]:7000",
       [](const Options& o) {
         EXPECT_EQ(o.host, "::1");
         EXPECT_EQ(o.port, 7000);
       }},
      {"redis://127.0.0.1:", [](const Options& o) { EXPECT_EQ(o.port, 6379); }},
      {"rediss://cache.test", [](const Options& o) { EXPECT_EQ(o.transport, Transport::kTls); }},
      {"unix:///run/redis.sock?db=4",
       [](const Options& o) {
         EXPECT_EQ(o.transport, Transport::kUnix);
         EXPECT_EQ(o.socket_path, "/run/redis.sock");
         EXPECT_EQ(o.db, 4);
       }},
      {"unix://:pw@/run/r.sock",
       [](const Options& o) {
         EXPECT_EQ(o.socket_path, "/run/r.sock");
         EXPECT_EQ(o.password, "pw");
       }},
      {"redis://h?protocol=2&client_name=svc&max_retries=-1&pool_size=7&min_idle_conns=1&max_"
       "idle_conns=2&max_active_conns=3&pool_fifo=1",
       [](const Options& o) {
         EXPECT_EQ(o.protocol, 2);
         EXPECT_EQ(o.client_name, "svc");
         EXPECT_EQ(o.max_retries, -1);
         EXPECT_EQ(o.pool_size, 7);
         EXPECT_EQ(o.min_idle_conns, 1);
         EXPECT_EQ(o.max_idle_conns, 2);
         EXPECT_EQ(o.max_active_conns, 3);
         EXPECT_TRUE(o.pool_fifo);
       }},
      // The last value of a repeated parameter wins; an empty value keeps the default.
      {"redis://h?pool_fifo=true&pool_fifo=0&protocol=2&protocol=",
       [](const Options& o) {
         EXPECT_FALSE(o.pool_fifo);
         EXPECT_EQ(o.protocol, 3);
       }},
      // The write and pool limits follow the read limit unless given.
      {"redis://h?read_timeout=10",
       [](const Options& o) {
         EXPECT_EQ(o.read_timeout, Limit(10s));
         EXPECT_EQ(o.write_timeout, Limit(10s));
         EXPECT_EQ(o.pool_timeout, Limit(11s));
       }},
      {"redis://h?read_timeout=0",
       [](const Options& o) {
         EXPECT_EQ(o.read_timeout, Limit());
         EXPECT_EQ(o.write_timeout, Limit());
         EXPECT_EQ(o.pool_timeout, Limit(30s));
       }},
      {"redis://h?read_timeout=-3&write_timeout=2s&pool_timeout=1m",
       [](const Options& o) {
         EXPECT_EQ(o.read_timeout, Limit());
         EXPECT_EQ(o.write_timeout, Limit(2s));
         EXPECT_EQ(o.pool_timeout, Limit(1min));
       }},
      {"redis://h?idle_timeout=5m&max_conn_age=1h",
       [](const Options& o) {
         EXPECT_EQ(o.conn_max_idle_time, Limit(5min));
         EXPECT_EQ(o.conn_max_lifetime, Limit(1h));
       }},
      {"redis://h?conn_max_idle_time=7s&idle_timeout=5m&conn_max_lifetime=&max_conn_age=1h",
       [](const Options& o) {
         EXPECT_EQ(o.conn_max_idle_time, Limit(7s));
         EXPECT_EQ(o.conn_max_lifetime, Limit());
       }},
      {"redis-sentinel://:p%40ss@192.0.2.1,s2.test:26380,[::1]:26381/2?sentinel_password=s%26p&"
       "protocol=2#my%20master",
       [](const Options& o) {
         EXPECT_EQ(o.transport, Transport::kTcp);
         EXPECT_EQ(o.sentinels, (std::vector<Address>{
                                    {"192.0.2.1", 26379}, {"s2.test", 26380}, {"::1", 26381}}));
         EXPECT_EQ(o.master_name, "my master");
         EXPECT_EQ(o.username, "");
         EXPECT_EQ(o.password, "p@ss");
         EXPECT_EQ(o.sentinel_password, "s&p");
         EXPECT_EQ(o.db, 2);
         EXPECT_EQ(o.protocol, 2);
         // Where the primary is, only the sentinels tell.
         EXPECT_EQ(o.host, "");
         EXPECT_EQ(o.port, 0);
       }},
      {"redis-sentinel://user:pw@s1.test#m",
       [](const Options& o) {
         EXPECT_EQ(o.sentinels, (std::vector<Address>{{"s1.test", kSentinelPort}}));
         EXPECT_EQ(o.username, "user");
         EXPECT_EQ(o.password, "pw");
         EXPECT_EQ(o.sentinel_password, "");
         EXPECT_EQ(o.db, 0);
         EXPECT_EQ(o.master_name, "m");
       }},
      {"redis://h#ignored", [](const Options& o) { EXPECT_TRUE(o.sentinels.empty()); }},
      {"rediss://h?ssl_ca_certs=%2Fetc%2Fca.pem&ssl_certfile=/c.pem&ssl_keyfile=/k.pem",
       [](const Options& o) {
         EXPECT_EQ(o.transport, Transport::kTls);
         EXPECT_EQ(o.ssl_ca_certs, "/etc/ca.pem");
         EXPECT_EQ(o.ssl_certfile, "/c.pem");
         EXPECT_EQ(o.ssl_keyfile, "/k.pem");
       }},
      {"rediss://h?ssl_certfile=/both.pem",
       [](const Options& o) {
         EXPECT_EQ(o.ssl_ca_certs, "");
         EXPECT_EQ(o.ssl_certfile, "/both.pem");
         EXPECT_EQ(o.ssl_keyfile, "");
       }},
      // The TLS form of a set: TLS to the sentinels and to the primary alike, each party with
      // its own credentials.
      {"rediss-sentinel://app:pw@s1.test,[::1]:26380/1?sentinel_username=watcher&"
       "sentinel_password=s%26p&ssl_ca_certs=/ca.pem#mymaster",
       [](const Options& o) {
         EXPECT_EQ(o.transport, Transport::kTls);
         EXPECT_EQ(o.sentinels, (std::vector<Address>{{"s1.test", kSentinelPort}, {"::1", 26380}}));
         EXPECT_EQ(o.master_name, "mymaster");
         EXPECT_EQ(o.username, "app");
         EXPECT_EQ(o.password, "pw");
         EXPECT_EQ(o.sentinel_username, "watcher");
         EXPECT_EQ(o.sentinel_password, "s&p");
         EXPECT_EQ(o.ssl_ca_certs, "/ca.pem");
         EXPECT_EQ(o.db, 1);
       }},
      {"redis-sentinel://s1.test?sentinel_username=watcher#m",
       [](const Options& o) {
         EXPECT_EQ(o.transport, Transport::kTcp);
         EXPECT_EQ(o.sentinel_username, "watcher");
         EXPECT_EQ(o.sentinel_password, "");
       }},
  };
  for (const OkCase& c : cases) {
    SCOPED_TRACE(c.url);
    const lib::Result<Options> parsed = parse_url(c.url);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    c.check(*parsed);
  }
}

// Every option of the table the README prints: parse_url reads it in the URLs of its scope and
// refuses it in the others, and an option given its default value parses as the URL without it.
TEST(RedisUrl, EveryListedOptionIsReadWhereItsScopeSaysAndItsDefaultChangesNothing) {
  const struct {
    UrlOptionScope scope;
    const char* url;
  } bases[] = {
      {UrlOptionScope::kEvery, "redis://localhost/"},
      {UrlOptionScope::kTls, "rediss://localhost/"},
      {UrlOptionScope::kSentinel, "redis-sentinel://s1.test/"},
  };
  for (const UrlOption& option : url_options()) {
    SCOPED_TRACE(option.name);
    EXPECT_NE(option.default_value.empty(), option.unset_default.empty());
    EXPECT_FALSE(option.meaning.empty());
    for (const auto& base : bases) {
      SCOPED_TRACE(base.url);
      const std::string url = std::string(base.url) + "?" + std::string(option.name) + "=1#m";
      const lib::Result<Options> parsed = parse_url(url);
      const bool refused_as_unknown =
          !parsed &&
          parsed.error().message == "redis: unexpected option: " + std::string(option.name);
      const bool read = option.scope == UrlOptionScope::kEvery || option.scope == base.scope;
      EXPECT_EQ(refused_as_unknown, !read);
      if (!read || option.default_value.empty()) continue;
      const lib::Result<Options> without = parse_url(std::string(base.url) + "#m");
      const lib::Result<Options> with_default =
          parse_url(std::string(base.url) + "?" + std::string(option.name) + "=" +
                    std::string(option.default_value) + "#m");
      ASSERT_TRUE(without.ok()) << without.error().message;
      ASSERT_TRUE(with_default.ok()) << with_default.error().message;
      EXPECT_TRUE(*with_default == *without);
    }
  }
}

}  // namespace
}  // namespace lib::redis
