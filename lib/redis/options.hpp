// Settings of the Redis client and the reading of a Redis URL ("redis://", "rediss://",
// "unix://", and "redis-sentinel://" or, over TLS, "rediss-sentinel://" for a set whose primary
// the sentinels name) into them, with the URL's error texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/duration.hpp"
#include "lib/core/result.hpp"

namespace lib::redis {

enum class Transport { kTcp, kTls, kUnix };

using lib::Limit;

// A server's host and TCP port.
struct Address {
  std::string host;  // IPv6 addresses without brackets
  std::uint16_t port = 0;

  bool operator==(const Address&) const = default;
};

// "host:port", with an IPv6 address in brackets.
std::string address_text(const Address& address);

inline constexpr std::uint16_t kSentinelPort = 26379;

// The defaults of an Options built by hand. parse_url gives the three marked "parse_url" other
// defaults, derived as noted, when the URL does not set them.
struct Options {
  Transport transport = Transport::kTcp;
  std::string host = "localhost";  // IPv6 addresses without brackets
  std::uint16_t port = 6379;
  std::string socket_path;  // kUnix only
  // kTls only: the files of the CA that the servers' certificates must come from (the system's
  // CAs when empty), and of the client certificate and its key (the certificate's file when
  // empty) that the servers may ask for.
  std::string ssl_ca_certs;
  std::string ssl_certfile;
  std::string ssl_keyfile;
  std::string username;
  std::string password;  // authentication happens only when this is not empty
  int db = 0;
  int protocol = 3;
  std::string client_name;
  int max_retries = 3;
  Limit min_retry_backoff = std::chrono::milliseconds(8);
  Limit max_retry_backoff = std::chrono::milliseconds(512);
  Limit dial_timeout = std::chrono::seconds(5);
  Limit read_timeout = std::chrono::seconds(3);
  Limit write_timeout = std::chrono::seconds(3);  // parse_url: read_timeout
  bool pool_fifo = false;
  int pool_size = 10;                            // parse_url: 10 per usable CPU
  Limit pool_timeout = std::chrono::seconds(4);  // parse_url: read_timeout + 1s, else 30s
  int min_idle_conns = 0;
  int max_idle_conns = 0;    // 0: no limit of its own
  int max_active_conns = 0;  // 0: no limit of its own
  Limit conn_max_idle_time = std::chrono::minutes(30);
  Limit conn_max_lifetime;
  // A sentinel-managed set: the sentinels, asked in this order for the primary of master_name,
  // which then takes the place of host and port. Empty when the URL names the server itself.
  // The transport, kTcp or kTls, is the sentinels' and the data nodes' alike.
  std::vector<Address> sentinels;
  std::string master_name;
  // The sentinels' own user and password; they are sent no credentials without a password.
  std::string sentinel_username;
  std::string sentinel_password;

  bool operator==(const Options&) const = default;
};

// The URLs whose query reads an option.
enum class UrlOptionScope { kEvery, kTls, kSentinel };

// An option of the URL's query, for the operator: its name, what leaving it out gives and what
// it sets, in Markdown.
struct UrlOption {
  std::string_view name;
  UrlOptionScope scope;
  // The default as a value the option may be given, which then changes nothing; empty when the
  // default is not one.
  std::string_view default_value;
  std::string_view unset_default;  // the default in words, where there is no default value
  std::string_view meaning;
};

// Every option parse_url reads, in the order it reads them.
std::span<const UrlOption> url_options();

// Reads a Redis URL. The error texts are the ones operators see when start-up stops.
lib::Result<Options> parse_url(std::string_view url);

}  // namespace lib::redis
