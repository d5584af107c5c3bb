// The address the server listens on, as an operator writes it ("host:port", "[v6]:port", or
// ":port" for every interface), read with the failure texts that name the address and the
// reason, and its host made an IP address.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>

#include "lib/core/result.hpp"

namespace lib::http {

struct ListenAddress {
  std::string host;  // without brackets; empty: every interface
  unsigned short port = 0;
};

// Splits the text at its last colon into host and port. The failure text is "listen tcp:
// address <text>: <reason>" (missing port, invalid port, too many colons, a missing ']' or an
// unexpected bracket).
Result<ListenAddress> parse_listen_address(std::string_view address);

// A literal address as it is; a host name resolved to its first IPv4 address, or its first
// address when it has none. The failure text is "listen tcp: lookup <host>: <reason>".
Result<boost::asio::ip::address> resolve_listen_host(boost::asio::io_context& io,
                                                     const std::string& host);

}  // namespace lib::http
