/*
 * Parses the list of trusted ranges and finds a request's client by walking its forwarded
 * addresses. Parsing and lookup meet in one form: a range is kept as network bytes, prefix length
 * and family, and an address goes through unmapped before it is compared, so bytes are compared
 * only within one family. client_address starts at the peer and steps leftwards through the
 * forwarded entries for as long as contains accepts the address it has reached.
 */
#include "lib/http/trusted_proxies.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <optional>

#include "lib/core/quote.hpp"
#include "lib/core/white_space.hpp"

namespace lib::http {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kForwardedFor = "X-Forwarded-For";
constexpr unsigned kMappedPrefix = 96;  // the bits of ::ffff:0:0/96 before the IPv4 address

// A literal IP address without a zone (a zone names an interface of this host, which no proxy
// list or forwarded address means), as written.
std::optional<asio::ip::address> parse_address(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

// A decimal prefix length of at most `most` bits.
std::optional<unsigned> parse_prefix(std::string_view text, unsigned most) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so the end check rejects "8x"; a sign or an
  // overflowing number comes back as an error in ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > most) {
    return std::nullopt;
  }
  return value;
}

// Whether the first `prefix` bits of the two byte strings agree.
bool same_prefix(const unsigned char* a, const unsigned char* b, unsigned prefix) {
  const unsigned whole = prefix / 8;
  if (!std::equal(a, a + whole, b)) return false;
  const unsigned rest = prefix % 8;
  // Whole bytes are settled already. Returning here also keeps a full-length prefix from reading
  // past the end: /32 gives whole = 4, one beyond an IPv4 address.
  if (rest == 0) return true;
  // For a prefix of 20, whole is 2 and rest is 4, so the mask 0xF0 compares the upper half of the
  // third byte.
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

Result<TrustedProxies> TrustedProxies::parse(std::string_view text) {
  TrustedProxies trusted;
  if (trim_white_space(text).empty()) return trusted;
  const std::string_view list = text;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = trim_white_space(text.substr(0, comma));
    if (entry.empty()) return Error::InvalidArgument("empty entry in " + quote(list));
    const std::size_t slash = entry.find('/');
    const std::optional<asio::ip::address> address = parse_address(entry.substr(0, slash));
    // An unreadable address falls to 128 here, which does no harm, as the entry is rejected below
    // whatever its prefix.
    const unsigned most = address && address->is_v4() ? 32 : 128;
    const std::optional<unsigned> prefix = slash == std::string_view::npos
                                               ? std::optional<unsigned>(most)
                                               : parse_prefix(entry.substr(slash + 1), most);
    if (!address || !prefix) {
      return Error::InvalidArgument(quote(entry) + " is not an IP address or CIDR range");
    }
    Range range;
    if (address->is_v4()) {
      const asio::ip::address_v4::bytes_type bytes = address->to_v4().to_bytes();
      std::copy(bytes.begin(), bytes.end(), range.network.begin());
      range.prefix = *prefix;
      range.v4 = true;
    } else if (address->to_v6().is_v4_mapped() && *prefix >= kMappedPrefix) {
      // IPv4 addresses written as IPv6 ones: the range of the IPv4 addresses they map.
      const asio::ip::address_v4::bytes_type bytes = unmapped(*address).to_v4().to_bytes();
      std::copy(bytes.begin(), bytes.end(), range.network.begin());
      range.prefix = *prefix - kMappedPrefix;
      range.v4 = true;
    } else {
      const asio::ip::address_v6::bytes_type bytes = address->to_v6().to_bytes();
      std::copy(bytes.begin(), bytes.end(), range.network.begin());
      range.prefix = *prefix;
    }
    trusted.ranges_.push_back(range);
    if (comma == std::string_view::npos) return trusted;
    // After a trailing comma the remaining text is empty, and the next round reports it as an
    // empty entry.
    text.remove_prefix(comma + 1);
  }
}

bool TrustedProxies::contains(const asio::ip::address& address) const {
  const asio::ip::address plain = unmapped(address);
  if (plain.is_v4()) {
    const asio::ip::address_v4::bytes_type bytes = plain.to_v4().to_bytes();
    return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& range) {
      return range.v4 && same_prefix(bytes.data(), range.network.data(), range.prefix);
    });
  }
  // Only addresses that are not IPv4-mapped get here, so an IPv6 range, even ::/0, matches no IPv4
  // client.
  const asio::ip::address_v6::bytes_type bytes = plain.to_v6().to_bytes();
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& range) {
    return !range.v4 && same_prefix(bytes.data(), range.network.data(), range.prefix);
  });
}

asio::ip::address client_address(const asio::ip::address& peer, const Request& request,
                                 const TrustedProxies& trusted) {
  asio::ip::address client = unmapped(peer);
  // The header of an untrusted peer is not read, since any client can send one.
  if (!trusted.contains(client)) return client;
  // The fields from the last to the first, each one's entries from the right, walk the joined
  // list from its right end.
  for (auto field = request.end(); field != request.begin();) {
    --field;
    if (!boost::beast::iequals(field->name_string(), kForwardedFor)) continue;
    std::string_view list = field->value();
    for (;;) {
      const std::size_t comma = list.rfind(',');
      const std::string_view entry =
          trim_white_space(comma == std::string_view::npos ? list : list.substr(comma + 1));
      const std::optional<asio::ip::address> address = parse_address(entry);
      if (!address) return client;
      client = unmapped(*address);
      if (!trusted.contains(client)) return client;
      if (comma == std::string_view::npos) break;
      list = list.substr(0, comma);
    }
  }
  // Reached when no entry stopped the walk: the leftmost entry, or the peer if the request has no
  // such field.
  return client;
}

}  // namespace lib::http
