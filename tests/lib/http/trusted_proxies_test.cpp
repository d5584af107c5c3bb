/*
 * Checks how a comma-separated list of addresses and CIDR ranges is parsed, and how client_address
 * uses the result to decide whose address a request came from. The first two tests cover the list
 * itself: which addresses it contains and which error a bad entry gives. The last one feeds a
 * parsed list, a peer address and X-Forwarded-For fields into client_address. IPv4 addresses and
 * their IPv6-mapped forms count as the same address throughout.
 */
#include "lib/http/trusted_proxies.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

namespace lib::http {
namespace {

using boost::asio::ip::make_address;

// A list that does not parse records a failure without ending the test and yields an empty set, so
// the caller still has an object to work with.
TrustedProxies parsed(std::string_view text) {
  const Result<TrustedProxies> result = TrustedProxies::parse(text);
  if (!result) ADD_FAILURE() << text << ": " << result.error().message;
  return result ? *result : TrustedProxies();
}

TEST(TrustedProxies, ContainsTheAddressesOfItsRanges) {
  struct Case {
    std::string list;
    std::vector<std::string> inside;
    std::vector<std::string> outside;
  };
  const Case cases[] = {
      {"", {}, {"127.0.0.1", "::1", "10.0.0.1"}},
      {"  ", {}, {"127.0.0.1"}},
      {"10.0.0.0/8, 127.0.0.1/32, ::1/128",
       {"10.0.0.0", "10.255.255.255", "127.0.0.1", "::1", "::ffff:10.1.2.3"},
       {"11.0.0.0", "9.255.255.255", "127.0.0.2", "::2", "::ffff:127.0.0.2"}},
      {"192.168.1.7", {"192.168.1.7"}, {"192.168.1.6", "192.168.1.8"}},
      {"\t172.16.0.0/12 ,fd00::/8\t", {"172.31.255.255", "fdff::1"}, {"172.32.0.0", "fe00::1"}},
      {"10.1.2.3/30", {"10.1.2.0", "10.1.2.3"}, {"10.1.2.4"}},
      {"2001:db8::/33", {"2001:db8::1", "2001:db8:7fff::1"}, {"2001:db8:8000::1"}},
      {"0.0.0.0/0", {"1.2.3.4", "::ffff:1.2.3.4"}, {"::1"}},
      {"::ffff:10.0.0.0/104", {"10.9.9.9", "::ffff:10.9.9.9"}, {"11.0.0.0"}},
      {"::ffff:127.0.0.1", {"127.0.0.1"}, {"127.0.0.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    const TrustedProxies trusted = parsed(c.list);
    // The rows without inside addresses are the blank lists, so this also checks that a blank list
    // parses to an empty set instead of failing.
    EXPECT_EQ(trusted.empty(), c.inside.empty());
    for (const std::string& address : c.inside) {
      EXPECT_TRUE(trusted.contains(make_address(address))) << address;
    }
    for (const std::string& address : c.outside) {
      EXPECT_FALSE(trusted.contains(make_address(address))) << address;
    }
  }
}

TEST(TrustedProxies, NamesTheEntryThatIsNotARange) {
  struct Case {
    std::string list;
    std::string error;
  };
  // A malformed entry is quoted alone, with the blanks around it removed. An empty entry has no
  // text to show, so the whole list is quoted instead; a trailing comma counts as one.
  const Case cases[] = {
      {"10.0.0.0/33", "\"10.0.0.0/33\" is not an IP address or CIDR range"},
      {"10.0.0.0/8, ::1/129", "\"::1/129\" is not an IP address or CIDR range"},
      {"10.0.0/8", "\"10.0.0/8\" is not an IP address or CIDR range"},
      {"localhost", "\"localhost\" is not an IP address or CIDR range"},
      {"10.0.0.0/", "\"10.0.0.0/\" is not an IP address or CIDR range"},
      {"10.0.0.0/+8", "\"10.0.0.0/+8\" is not an IP address or CIDR range"},
      {"10.0.0.0/8/8", "\"10.0.0.0/8/8\" is not an IP address or CIDR range"},
      {"fe80::1%1", "\"fe80::1%1\" is not an IP address or CIDR range"},
      {"10.0.0.0/8,", "empty entry in \"10.0.0.0/8,\""},
      {"10.0.0.0/8, ,::1", "empty entry in \"10.0.0.0/8, ,::1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    const Result<TrustedProxies> result = TrustedProxies::parse(c.list);
    // Fatal, because error() is read next and there is no error to read when parsing succeeded.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.error);
  }
}

TEST(ClientAddress, IsThePeerUnlessATrustedProxyReportsTheClient) {
  const TrustedProxies trusted = parsed("10.0.0.0/8, ::1");
  struct Case {
    std::string name;
    std::string peer;
    std::vector<std::string> forwarded;  // the values of the X-Forwarded-For fields, in order
    std::string client;
  };
  const Case cases[] = {
      {"untrusted peer", "203.0.113.9", {"198.51.100.1"}, "203.0.113.9"},
      {"untrusted mapped peer", "::ffff:203.0.113.9", {"198.51.100.1"}, "203.0.113.9"},
      {"trusted peer without the field", "10.0.0.1", {}, "10.0.0.1"},
      {"one hop", "10.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"the rightmost untrusted entry",
       "10.0.0.1",
       {"1.1.1.1, 198.51.100.1, 10.0.0.2"},
       "198.51.100.1"},
      {"fields joined in order",
       "10.0.0.1",
       {"1.1.1.1", "198.51.100.1", "10.9.9.9"},
       "198.51.100.1"},
      {"blanks around entries", "::1", {"\t 198.51.100.1 \t,  10.0.0.2"}, "198.51.100.1"},
      {"every entry trusted", "10.0.0.1", {"10.0.0.3, 10.0.0.2"}, "10.0.0.3"},
      {"an IPv6 client", "10.0.0.1", {"2001:db8::1"}, "2001:db8::1"},
      {"a mapped client", "10.0.0.1", {"::ffff:198.51.100.1"}, "198.51.100.1"},
      {"a bad rightmost entry", "10.0.0.1", {"198.51.100.1, nonsense"}, "10.0.0.1"},
      {"a bad entry behind trusted ones",
       "10.0.0.1",
       {"198.51.100.1, unknown, 10.0.0.2"},
       "10.0.0.2"},
      {"an entry with a port", "10.0.0.1", {"198.51.100.1:4711"}, "10.0.0.1"},
      {"an empty entry", "10.0.0.1", {"198.51.100.1,,10.0.0.2"}, "10.0.0.2"},
      {"an empty field last", "10.0.0.1", {"198.51.100.1", ""}, "10.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.set(boost::beast::http::field::host, "test");
    // insert adds a further field of the same name where set would replace the earlier one; the
    // rows with several values depend on that.
    for (const std::string& value : c.forwarded) request.insert("X-Forwarded-For", value);
    EXPECT_EQ(client_address(make_address(c.peer), request, trusted), make_address(c.client));
  }
  // Field names match in any letter case. The same request with an empty set falls back to the
  // peer, since then no sender may report a client.
  Request forwarded;
  forwarded.insert("x-forwarded-for", "198.51.100.1");
  EXPECT_EQ(client_address(make_address("10.0.0.1"), forwarded, trusted),
            make_address("198.51.100.1"));
  EXPECT_EQ(client_address(make_address("10.0.0.1"), forwarded, TrustedProxies()),
            make_address("10.0.0.1"));
}

}  // namespace
}  // namespace lib::http
