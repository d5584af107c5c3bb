// The client address behind reverse proxies: the ranges of addresses trusted to report the
// client in X-Forwarded-For, and the address of a request's client as those reports give it.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <string_view>
#include <vector>

#include "lib/core/result.hpp"
#include "lib/http/answer.hpp"

namespace lib::http {

// The address as the server compares addresses: an IPv4-mapped IPv6 address (a client of a
// dual-stack listener) as the IPv4 address it carries, any other as it is.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

class TrustedProxies {
 public:
  // None trusted.
  TrustedProxies() = default;

  // A comma-separated list of IPv4 and IPv6 ranges in CIDR notation ("10.0.0.0/8, ::1/128"); a
  // bare address is a range of that address alone, blanks around an entry are allowed, and a
  // text of blanks alone trusts none. The error names the first entry that is not a range.
  static Result<TrustedProxies> parse(std::string_view text);

  // Whether the address lies in one of the ranges; an IPv4-mapped IPv6 address is looked up as
  // its IPv4 address.
  bool contains(const boost::asio::ip::address& address) const;

  bool empty() const { return ranges_.empty(); }

  bool operator==(const TrustedProxies&) const = default;

 private:
  struct Range {
    std::array<unsigned char, 16> network{};  // the first 4 bytes alone for IPv4
    unsigned prefix = 0;                      // bits of the network that must match
    bool v4 = false;

    bool operator==(const Range&) const = default;
  };

  std::vector<Range> ranges_;
};

// The client of a request: the peer, unless the peer is a trusted proxy; then the rightmost
// entry of X-Forwarded-For (every field of that name, in order, as one comma-separated list)
// that is not a trusted proxy itself, or the leftmost when every entry is. An entry that is not
// an IP address ends the walk: the address is then the last one the walk passed, or the peer
// when it passed none. IPv4-mapped IPv6 addresses come back as IPv4.
boost::asio::ip::address client_address(const boost::asio::ip::address& peer,
                                        const Request& request, const TrustedProxies& trusted);

}  // namespace lib::http
