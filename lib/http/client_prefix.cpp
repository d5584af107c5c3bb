/*
 * Reduces a client's address to the network that limits count, and writes that network as text.
 * counted_client masks the address through client_network, then has ipv6_text print the masked
 * IPv6 bytes and appends the prefix length. parse_client_prefix checks such a length given as
 * text. The functions share no state.
 */
#include "lib/http/client_prefix.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>

#include "lib/core/quote.hpp"
#include "lib/http/trusted_proxies.hpp"

namespace lib::http {

namespace {

namespace asio = boost::asio;

constexpr std::size_t kGroups = 8;  // 16-bit groups of an IPv6 address

// RFC 5952: groups in lower-case hex without leading zeros, the longest run of two or more zero
// groups (the first of equal runs) written as "::", and no IPv4 dotted tail.
std::string ipv6_text(const asio::ip::address_v6::bytes_type& bytes) {
  std::uint16_t groups[kGroups];
  for (std::size_t i = 0; i < kGroups; ++i) {
    groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  // Stays kGroups when no run qualifies, an index the printing loop below never reaches.
  std::size_t run_start = kGroups;
  std::size_t run_length = 1;  // a run must be longer than this to be compressed
  for (std::size_t i = 0; i < kGroups;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < kGroups && groups[end] == 0) ++end;
    // Strictly longer, so the first of equal runs wins: 2001:db8:0:0:1:0:0:1 keeps the run at
    // group 2 and prints as 2001:db8::1:0:0:1.
    if (end - i > run_length) {
      run_start = i;
      run_length = end - i;
    }
    i = end;
  }
  std::string text;
  for (std::size_t i = 0; i < kGroups; ++i) {
    if (i == run_start) {
      text += "::";
      // The loop's own ++i steps over the last group of the run.
      i += run_length - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text.push_back(':');
    char digits[4];
    char* end = std::to_chars(digits, digits + sizeof digits, groups[i], 16).ptr;
    text.append(digits, end);
  }
  return text;
}

}  // namespace

Result<unsigned> parse_client_prefix(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first character that is no digit, so "64x" yields 64 and is refused by
  // the end check.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      value < kShortestClientPrefix || value > kLongestClientPrefix) {
    return Error::InvalidArgument(quote(text) + " is not a prefix length from " +
                                  std::to_string(kShortestClientPrefix) + " to " +
                                  std::to_string(kLongestClientPrefix));
  }
  return value;
}

asio::ip::address client_network(const asio::ip::address& address, unsigned ipv6_prefix) {
  const asio::ip::address plain = unmapped(address);
  if (plain.is_v4()) return plain;
  asio::ip::address_v6::bytes_type bytes = plain.to_v6().to_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t first_bit = 8 * i;
    if (first_bit + 8 <= ipv6_prefix) continue;
    const std::size_t kept = first_bit < ipv6_prefix ? ipv6_prefix - first_bit : 0;
    // The low byte keeps the first `kept` bits: with a prefix of 60, byte 7 keeps 4 and its mask
    // is 0xF0, while later bytes keep 0 and are cleared.
    bytes[i] &= static_cast<unsigned char>(0xFF00 >> kept);
  }
  return asio::ip::address_v6(bytes);
}

std::string counted_client(const asio::ip::address& address, unsigned ipv6_prefix) {
  const asio::ip::address network = client_network(address, ipv6_prefix);
  if (network.is_v4()) return network.to_string();
  return ipv6_text(network.to_v6().to_bytes()) + "/" + std::to_string(ipv6_prefix);
}

}  // namespace lib::http
