/*
 * Turns an operator's listen address into one a socket can bind: the text is first split and
 * checked without any lookup, then the host alone is made an IP address, blocking the caller if it
 * must be resolved. An empty host passes the first step, and the caller has to handle it before
 * the second.
 */
#include "lib/http/listen_address.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace lib::http {

namespace {

Error address_error(std::string_view address, std::string_view reason) {
  return Error::InvalidArgument("listen tcp: address " + std::string(address) + ": " +
                                std::string(reason));
}

}  // namespace

Result<ListenAddress> parse_listen_address(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return address_error(address, "missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return address_error(address, "missing ']' in address");
    // Both brackets are known to be there, so the host has at least two characters and size() - 2
    // cannot wrap.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return address_error(address, "too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) {
    return address_error(address, "unexpected bracket in address");
  }
  // Without this check "host:" would pass as port 0.
  if (port.empty()) return address_error(address, "missing port in address");
  unsigned long value = 0;
  for (const char c : port) {
    // The bound is checked before each further digit, so value stays at most 655359 however long
    // the text is; 65536 itself gets through the loop and is refused after it.
    if (c < '0' || c > '9' || value > 65535) return address_error(address, "invalid port");
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > 65535) return address_error(address, "invalid port");
  return ListenAddress{std::string(host), static_cast<unsigned short>(value)};
}

Result<boost::asio::ip::address> resolve_listen_host(boost::asio::io_context& io,
                                                     const std::string& host) {
  using boost::asio::ip::tcp;
  boost::system::error_code ec;
  const boost::asio::ip::address literal = boost::asio::ip::make_address(host, ec);
  if (!ec) return literal;
  tcp::resolver resolver(io);
  const tcp::resolver::results_type results = resolver.resolve(host, "", ec);
  if (ec) return Error{"listen tcp: lookup " + host + ": " + ec.message()};
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint().address();
  }
  if (results.empty()) return Error{"listen tcp: lookup " + host + ": no such host"};
  return results.begin()->endpoint().address();
}

}  // namespace lib::http
