#include "lib/http/client_prefix.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>

namespace lib::http {
namespace {

using boost::asio::ip::make_address;

TEST(CountedClient, IsTheIpv4AddressOrTheIpv6NetworkInItsCanonicalForm) {
  struct Case {
    std::string address;
    unsigned prefix;
    std::string counted;
  };
  const Case cases[] = {
      // The bits after the prefix are cleared, on a byte boundary or inside a byte.
      {"2001:db8:0:1:a:b:c:d", 64, "2001:db8:0:1::/64"},
      {"2001:db8:0:1:ffff:ffff:ffff:ffff", 64, "2001:db8:0:1::/64"},
      {"2001:db8:1234:5678::1", 48, "2001:db8:1234::/48"},
      {"2001:db8:1234:ffff::1", 56, "2001:db8:1234:ff00::/56"},
      {"2001:db8:1234:ffff::1", 49, "2001:db8:1234:8000::/49"},
      {"2001:db8:1234:7fff::1", 49, "2001:db8:1234::/49"},
      {"2001:db8:1234:ffff::1", 63, "2001:db8:1234:fffe::/63"},
      {"2001:db8::abcd:1", 127, "2001:db8::abcd:0/127"},
      {"2001:db8::abcd:1", 128, "2001:db8::abcd:1/128"},
      // Lower-case hex without leading zeros, a single zero group written out, the longest run
      // of zero groups compressed and the first of two equal runs.
      {"2001:0DB8:000A:0000:0000:0000:0000:0001", 128, "2001:db8:a::1/128"},
      {"2001:db8:0:1:1:1:1:1", 128, "2001:db8:0:1:1:1:1:1/128"},
      {"2001:0:0:1:0:0:0:1", 128, "2001:0:0:1::1/128"},
      {"2001:db8:0:0:1:0:0:1", 128, "2001:db8::1:0:0:1/128"},
      {"1:0:0:0:0:0:0:0", 128, "1::/128"},
      {"0:0:0:0:0:0:0:1", 128, "::1/128"},
      {"::1", 64, "::/64"},
      {"fe80::1:2:3:4", 64, "fe80::/64"},
      // Hex throughout: no dotted tail for addresses that are not IPv4-mapped.
      {"::102:304", 128, "::102:304/128"},
      // IPv4 addresses, written as such or mapped, count whole whatever the prefix.
      {"192.0.2.7", 64, "192.0.2.7"},
      {"192.0.2.7", 48, "192.0.2.7"},
      {"::ffff:192.0.2.7", 64, "192.0.2.7"},
      {"::ffff:c000:207", 128, "192.0.2.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " /" + std::to_string(c.prefix));
    EXPECT_EQ(counted_client(make_address(c.address), c.prefix), c.counted);
  }
}

TEST(ClientNetwork, DropsTheScopeOfALinkLocalAddress) {
  const auto network = client_network(make_address("fe80::1:2:3:4%1"), 64);
  EXPECT_EQ(network, make_address("fe80::"));
  EXPECT_EQ(network.to_v6().scope_id(), 0u);
}

TEST(ParseClientPrefix, TakesALengthFrom48To128) {
  const struct {
    std::string text;
    unsigned value;  // 0: refused
  } cases[] = {
      {"48", 48}, {"64", 64}, {"128", 128}, {"47", 0},  {"129", 0}, {"0", 0},
      {"x", 0},   {"", 0},    {"64 ", 0},   {"+64", 0}, {"-64", 0}, {"4294967360", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<unsigned> parsed = parse_client_prefix(c.text);
    if (c.value == 0) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message, "\"" + c.text + "\" is not a prefix length from 48 to 128");
    } else {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, c.value);
    }
  }
}

}  // namespace
}  // namespace lib::http
