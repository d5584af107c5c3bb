// Fuzzes the trusted proxy list and the walk of X-Forwarded-For: the first line of the input is
// the list, every further line the value of one X-Forwarded-For field. The client the walk gives
// is then counted by its network, whose text must read back as that network.
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/http/client_prefix.hpp"
#include "lib/http/trusted_proxies.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Whether an IPv6 address is written as RFC 5952 writes it, as far as that shows in each group:
// lower-case hex without leading zeros, and "::" at most once and for two groups or more.
bool canonical_groups(std::string_view text) {
  if (text.find_first_not_of("0123456789abcdef:") != std::string_view::npos) return false;
  const std::size_t gap = text.find("::");
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) {
    return false;
  }
  std::size_t groups = 0;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find(':', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view group = text.substr(start, end - start);
    if (group.size() > 4 || (group.size() > 1 && group[0] == '0')) return false;
    if (!group.empty()) ++groups;
    start = end + 1;
  }
  return gap == std::string_view::npos ? groups == 8 : groups <= 6;
}

// The client's network for each prefix: an IPv4 client whole, an IPv6 one as a network that reads
// back from its text.
void check_counted(const boost::asio::ip::address& client) {
  for (const unsigned prefix : {48u, 64u, 127u, 128u}) {
    const boost::asio::ip::address network = lib::http::client_network(client, prefix);
    const std::string counted = lib::http::counted_client(client, prefix);
    if (client.is_v4()) {
      require(network == client && counted == client.to_string());
      continue;
    }
    require(lib::http::client_network(network, prefix) == network);
    const std::size_t slash = counted.rfind('/');
    require(slash != std::string::npos && counted.substr(slash + 1) == std::to_string(prefix));
    const std::string_view written = std::string_view(counted).substr(0, slash);
    require(canonical_groups(written));
    boost::system::error_code ec;
    require(boost::asio::ip::make_address(written, ec) == network && !ec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const lib::Result<lib::http::TrustedProxies> trusted =
      lib::http::TrustedProxies::parse(input.substr(0, line_end));
  if (!trusted) return 0;

  lib::http::Request request;
  if (line_end != std::string_view::npos) {
    std::string_view fields = input.substr(line_end + 1);
    for (;;) {
      const std::size_t next = fields.find('\n');
      request.insert("X-Forwarded-For", fields.substr(0, next));
      if (next == std::string_view::npos) break;
      fields.remove_prefix(next + 1);
    }
  }

  for (const char* peer : {"10.0.0.1", "::1", "::ffff:192.0.2.1"}) {
    const boost::asio::ip::address address = boost::asio::ip::make_address(peer);
    const boost::asio::ip::address client = lib::http::client_address(address, request, *trusted);
    require(!(client.is_v6() && client.to_v6().is_v4_mapped()));
    if (!trusted->contains(address)) require(client == lib::http::unmapped(address));
    check_counted(client);
  }
  return 0;
}
