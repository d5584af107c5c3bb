// Clients as their limits count them. An IPv6 client holds a network, not one address: an ISP
// delegates at least a /64 to each home and a cloud provider a /64 or more to each machine, so
// every address of that network is one client. An IPv6 address is therefore counted by its
// first bits, and an IPv4 address, or an IPv6 address that maps one, as the whole IPv4 address.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>

#include "lib/core/result.hpp"

namespace lib::http {

// The shortest prefix a customer is given (a /48, the most an ISP delegates to one site):
// anything shorter would count many customers as one.
inline constexpr unsigned kShortestClientPrefix = 48;
inline constexpr unsigned kLongestClientPrefix = 128;
// The least a home or a cloud machine is given.
inline constexpr unsigned kDefaultClientPrefix = 64;

// A decimal prefix length from kShortestClientPrefix to kLongestClientPrefix.
Result<unsigned> parse_client_prefix(std::string_view text);

// The network that counts as the client: the IPv4 address (an IPv4-mapped one unmapped), or the
// IPv6 address with every bit after its first `ipv6_prefix` (at most 128) cleared, without a
// scope.
boost::asio::ip::address client_network(const boost::asio::ip::address& address,
                                        unsigned ipv6_prefix);

// The client as its count is keyed and written: the IPv4 address ("192.0.2.7"), or the IPv6
// network in the form of RFC 5952 with its length ("2001:db8:0:1::/64").
std::string counted_client(const boost::asio::ip::address& address, unsigned ipv6_prefix);

}  // namespace lib::http
