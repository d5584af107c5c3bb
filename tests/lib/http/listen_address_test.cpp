/*
 * Checks the two steps from a listen address to an IP address. parse_listen_address splits the
 * text into host and port or says why it cannot, and resolve_listen_host turns a host into an
 * address. Both return a Result, whose value may be read only after ok() has been asserted.
 */
#include "lib/http/listen_address.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

namespace lib::http {
namespace {

// Brackets are taken off the host and shield its colons from the split. The host may be empty, the
// port may have leading zeros, and 0 and 65535 are both in range.
TEST(ListenAddress, SplitsHostAndPortAtTheLastColon) {
  const struct {
    std::string text;
    std::string host;
    unsigned short port;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080},
      {":3000", "", 3000},
      {"[::1]:0", "::1", 0},
      {"[]:80", "", 80},
      {"localhost:65535", "localhost", 65535},
      {"127.0.0.1:00080", "127.0.0.1", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<ListenAddress> parsed = parse_listen_address(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

// A port left empty after the colon counts as missing, not as invalid. The twenty nines exceed 64
// bits and must be refused instead of wrapping into range. "::1:80" fails because a host with
// colons needs brackets.
TEST(ListenAddress, EachRefusalNamesTheAddressAndTheReason) {
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"8080", "missing port in address"},
      {"127.0.0.1", "missing port in address"},
      {"127.0.0.1:", "missing port in address"},
      {"127.0.0.1:65536", "invalid port"},
      {"127.0.0.1:99999999999999999999", "invalid port"},
      {"127.0.0.1:http", "invalid port"},
      {"127.0.0.1:-1", "invalid port"},
      {"::1:80", "too many colons in address"},
      {"[::1:80", "missing ']' in address"},
      {"[::1]]:80", "unexpected bracket in address"},
      {"a[b]:80", "unexpected bracket in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<ListenAddress> parsed = parse_listen_address(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message, "listen tcp: address " + c.text + ": " + c.reason);
  }
}

TEST(ListenAddress, ALiteralHostIsItsAddressAndLocalhostItsIPv4One) {
  // Not run in this test, so the lookup has to finish within the call.
  boost::asio::io_context io;
  const struct {
    std::string host;
    std::string address;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"localhost", "127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const Result<boost::asio::ip::address> resolved = resolve_listen_host(io, c.host);
    ASSERT_TRUE(resolved.ok()) << resolved.error().message;
    EXPECT_EQ(resolved->to_string(), c.address);
  }
}

}  // namespace
}  // namespace lib::http
