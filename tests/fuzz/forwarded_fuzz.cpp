// Fuzzes the trusted proxy list and the walk of X-Forwarded-For: the first line of the input is
// the list, every further line the value of one X-Forwarded-For field.
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/http/trusted_proxies.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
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
  }
  return 0;
}
