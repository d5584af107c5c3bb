/*
 * Turns the text of a Redis URL into an Options, or into an error that says what was wrong.
 * parse_url first has read_sentinels replace a list of sentinels with one placeholder host, then
 * lets Boost.URL split the text, sets transport and address by scheme, and reads credentials and
 * query last. That order matters: read_query looks at options.transport and options.sentinels to
 * decide which parameters it accepts. Query records the names asked for, so that those left over
 * can be refused. The table behind url_options describes the same parameters for display and takes
 * no part in the parsing.
 */
#include "lib/redis/options.hpp"

#include <algorithm>
#include <boost/url.hpp>
#include <charconv>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "lib/core/cpus.hpp"
#include "lib/core/duration.hpp"
#include "lib/core/mask.hpp"
#include "lib/core/quote.hpp"

namespace lib::redis {

namespace {

lib::Error fail(std::string message) { return lib::Error::InvalidArgument(std::move(message)); }

// Decimal integer with an optional sign, the whole text, within the range of int.
lib::Result<int> parse_int(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars takes a leading '-' but no '+', so the plus is dropped here: "+5" gives 5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Syntax is judged before range. On overflow from_chars still moves `end` past the digits, so
  // "99999999999" gets as far as the range error, while "99999999999x" is reported as no integer.
  // The test on '-' refuses "+-5", which would otherwise read as -5 once its plus is gone.
  if (digits.empty() || (digits.front() == '-' && text.front() == '+') ||
      (ec != std::errc() && ec != std::errc::result_out_of_range) ||
      end != digits.data() + digits.size()) {
    return fail(lib::quote(text) + " is not a decimal integer");
  }
  if (ec == std::errc::result_out_of_range) return fail(lib::quote(text) + " is out of range");
  return value;
}

// The query parameters, each with its last value, and which of them were read.
class Query {
 public:
  explicit Query(const boost::urls::url_view& url) {
    // Boost.URL 1.81 reads past the end of an empty query that a fragment follows ("?#m"), so
    // an empty query is not handed to it: it holds the one parameter, with an empty name, that
    // Boost.URL reads from any empty query.
    if (url.has_query() && url.encoded_query().empty()) {
      // No caller takes the empty name, so it stays unknown and a URL that ends in a bare "?" is
      // refused as having an unexpected option.
      values_[""] = "";
      return;
    }
    for (const auto& param : url.params()) {
      // Assignment lets a repeated name keep its last value: "?db=1&db=2" gives 2. A name without
      // "=" is stored as empty, the same as "db=", and so leaves its setting at the default.
      values_[std::string(param.key)] = param.has_value ? std::string(param.value) : "";
    }
  }

  // Does not mark the name as known; a parameter that is merely tested here is still reported
  // unless take is called for it as well.
  bool has(const std::string& name) const { return values_.count(name) != 0; }

  // The value of a parameter, empty when absent; marks it as known.
  std::string take(const std::string& name) {
    // Marked before the lookup and whatever the value turns out to be, since asking for a name is
    // what makes it an accepted one.
    known_.insert(name);
    const auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
  }

  // Meaningful once the last take has been made: a name read later than this call would be listed
  // as unknown.
  std::vector<std::string> unknown() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : values_) {
      if (known_.count(name) == 0) names.push_back(name);
    }
    return names;  // std::map keeps them sorted
  }

 private:
  std::map<std::string, std::string> values_;
  std::set<std::string> known_;
};

// How a parameter of each type of target is read, and the word that names its kind in a
// failure ("redis: invalid protocol number: ...").
template <class T>
struct Parameter;

// The primary template has no definition, so calling read with a target of another type fails to
// compile until a specialization with kKind and parse exists for it.
template <>
struct Parameter<int> {
  static constexpr std::string_view kKind = "number";
  static lib::Result<int> parse(std::string_view text) { return parse_int(text); }
};

template <>
struct Parameter<bool> {
  static constexpr std::string_view kKind = "boolean";
  // The match is exact, so "True" or "yes" fails. The message also offers an empty string because
  // read returns before parsing one.
  static lib::Result<bool> parse(std::string_view text) {
    if (text == "true" || text == "1") return true;
    if (text == "false" || text == "0") return false;
    return fail("expected true/false/1/0 or an empty string, got " + lib::quote(text));
  }
};

template <>
struct Parameter<Limit> {
  static constexpr std::string_view kKind = "duration";
  static lib::Result<Limit> parse(std::string_view text) { return lib::parse_duration(text); }
};

// Reads a parameter into target by the parser of target's type; an absent or empty parameter
// leaves target as it is. A failure names the parameter, or `label` when one is given.
template <class T>
lib::Status read(Query& query, const std::string& name, T& target, std::string_view label = {}) {
  const std::string value = query.take(name);
  // take has already marked the name, so "?db=" is accepted and changes nothing. A default must
  // therefore be in target before the call.
  if (value.empty()) return {};
  lib::Result<T> parsed = Parameter<T>::parse(value);
  if (!parsed) {
    return fail("redis: invalid " + std::string(label.empty() ? name : label) + " " +
                std::string(Parameter<T>::kKind) + ": " + parsed.error().message);
  }
  target = *parsed;
  return {};
}

// Reads the table of query parameters in its order, so that the first failing one is
// reported, and unknown parameters only when every known one is valid.
lib::Status read_query(Query& query, Options& options) {
  if (lib::Status s = read(query, "db", options.db, "database"); !s) return s;
  if (lib::Status s = read(query, "protocol", options.protocol); !s) return s;
  if (const std::string name = query.take("client_name"); !name.empty()) {
    options.client_name = name;
  }
  if (lib::Status s = read(query, "max_retries", options.max_retries); !s) return s;
  for (const auto& [name, target] :
       {std::pair<const char*, Limit*>{"min_retry_backoff", &options.min_retry_backoff},
        {"max_retry_backoff", &options.max_retry_backoff},
        {"dial_timeout", &options.dial_timeout}}) {
    if (lib::Status s = read(query, name, *target); !s) return s;
  }
  if (lib::Status s = read(query, "read_timeout", options.read_timeout); !s) return s;
  // Copied between the two reads: the final read_timeout becomes the default, which write_timeout
  // may then replace. With "?read_timeout=5s" alone, both are 5s.
  options.write_timeout = options.read_timeout;
  if (lib::Status s = read(query, "write_timeout", options.write_timeout); !s) return s;
  if (lib::Status s = read(query, "pool_fifo", options.pool_fifo); !s) return s;
  // Replaces the default of a hand-built Options before the parameter is read: 4 usable CPUs give
  // 40 unless the URL sets pool_size.
  options.pool_size = 10 * static_cast<int>(lib::usable_cpus());
  if (lib::Status s = read(query, "pool_size", options.pool_size); !s) return s;
  // Needs the final read_timeout as well: 5s gives 6s, the untouched default of 3s gives 4s, and
  // an empty Limit, which has nothing to add a second to, gives 30s.
  options.pool_timeout = options.read_timeout
                             ? Limit(*options.read_timeout + std::chrono::seconds(1))
                             : Limit(std::chrono::seconds(30));
  if (lib::Status s = read(query, "pool_timeout", options.pool_timeout); !s) return s;
  for (const auto& [name, target] :
       {std::pair<const char*, int*>{"min_idle_conns", &options.min_idle_conns},
        {"max_idle_conns", &options.max_idle_conns},
        {"max_active_conns", &options.max_active_conns}}) {
    if (lib::Status s = read(query, name, *target); !s) return s;
  }
  // The new name wins by being present, even with an empty value:
  // "?conn_max_idle_time=&idle_timeout=5m" keeps the default of 30m. The old name is taken
  // regardless, so that giving both is no unknown option; its value is then not even parsed.
  // conn_max_lifetime and max_conn_age below follow the same rule.
  const char* idle_name = query.has("conn_max_idle_time") ? "conn_max_idle_time" : "idle_timeout";
  query.take("idle_timeout");
  if (lib::Status s = read(query, idle_name, options.conn_max_idle_time); !s) return s;
  const char* age_name = query.has("conn_max_lifetime") ? "conn_max_lifetime" : "max_conn_age";
  query.take("max_conn_age");
  if (lib::Status s = read(query, age_name, options.conn_max_lifetime); !s) return s;
  // Outside a sentinel URL these names are not taken, so they end up among the unexpected options.
  // The ssl_ names are likewise accepted just for TLS.
  if (!options.sentinels.empty()) {
    options.sentinel_username = query.take("sentinel_username");
    options.sentinel_password = query.take("sentinel_password");
  }
  if (options.transport == Transport::kTls) {
    options.ssl_ca_certs = query.take("ssl_ca_certs");
    options.ssl_certfile = query.take("ssl_certfile");
    options.ssl_keyfile = query.take("ssl_keyfile");
    // A certificate without a key passes, because the key may be in the certificate's file; a key
    // alone has no certificate to belong to.
    if (!options.ssl_keyfile.empty() && options.ssl_certfile.empty()) {
      return fail("redis: ssl_keyfile without ssl_certfile");
    }
  }
  // Has to follow the last take above. The names come out sorted, not in the URL's order:
  // "?b=1&a=2" reports "a, b".
  const std::vector<std::string> unknown = query.unknown();
  if (!unknown.empty()) {
    std::string names;
    for (const std::string& name : unknown) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    return fail("redis: unexpected option: " + names);
  }
  return {};
}

// The database number from a "redis"/"rediss" path: "" or "/" is 0, one segment an integer.
lib::Status read_path_db(const boost::urls::url_view& url, Options& options) {
  const std::string path = url.path();
  if (path.empty() || path == "/") return {};
  // The slash is optional because a URL without an authority may have a path that lacks it:
  // "redis:5" selects database 5 on the default host. After it is cut off, another slash means a
  // second segment, so "/2/" is refused too.
  const std::string_view segments = std::string_view(path).substr(path.front() == '/' ? 1 : 0);
  if (segments.find('/') != std::string_view::npos) {
    return fail("redis: invalid URL path: " + path);
  }
  lib::Result<int> parsed = parse_int(segments);
  if (!parsed) return fail("redis: invalid database number: " + lib::quote(segments));
  options.db = *parsed;
  return {};
}

// `text` is the URL as the caller gave it, not the rewritten sentinel form, so that the operator
// recognizes it; its password is masked before it goes into the message.
lib::Error unparsable(std::string_view text, std::string_view reason) {
  return fail("redis: cannot parse URL " + lib::quote(lib::mask_url_password(text)) + ": " +
              std::string(reason));
}

// The host and port of an authority (or of a URL's); either keeps the value it has in `address`
// when the text leaves it out.
template <class View>
lib::Status read_host_port(std::string_view text, const View& authority, Address& address) {
  if (authority.host_type() == boost::urls::host_type::ipv6) {
    address.host = authority.host_address();  // without the brackets
  } else if (!authority.host().empty()) {
    address.host = authority.host();
  }
  const std::string_view port = authority.port();
  if (port.empty()) return {};
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The value is parsed as unsigned and checked before the cast to 16 bits, which would turn 65536
  // into 0.
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return unparsable(text, "invalid port " + lib::quote(port));
  }
  address.port = static_cast<std::uint16_t>(value);
  return {};
}

lib::Status read_address(std::string_view text, const boost::urls::url_view& url,
                         Options& options) {
  Address address{options.host, options.port};
  if (lib::Status s = read_host_port(text, url, address); !s) return s;
  options.host = std::move(address.host);
  options.port = address.port;
  return {};
}

constexpr std::string_view kSentinelPrefix = "redis-sentinel://";
constexpr std::string_view kTlsSentinelPrefix = "rediss-sentinel://";

// A "redis-sentinel://" (or "rediss-sentinel://") URL's list of sentinels, "host[:port]"
// separated by commas, which no URL grammar reads: the sentinels go to `options`, and the URL
// comes back with one placeholder host in their place, so that its credentials, path, query and
// fragment read as any URL's.
lib::Result<std::string> read_sentinels(std::string_view text, std::string_view prefix,
                                        Options& options) {
  const std::size_t begin = prefix.size();
  const std::size_t end = std::min(text.find_first_of("/?#", begin), text.size());
  const std::string_view authority = text.substr(begin, end - begin);
  const std::size_t at = authority.rfind('@');
  const std::size_t hosts_begin = at == std::string_view::npos ? 0 : at + 1;
  std::string_view hosts = authority.substr(hosts_begin);
  while (true) {
    // Clamping a missing comma to the size makes the last entry look like the others, and the
    // equality below then ends the loop.
    const std::size_t comma = std::min(hosts.find(','), hosts.size());
    const std::string_view host = hosts.substr(0, comma);
    const auto parsed = boost::urls::parse_authority(host);
    // An empty entry fails here, so "a,,b", "a," and an empty list are refused. Success therefore
    // means at least one sentinel, which lets parse_url recognize a sentinel URL by
    // options.sentinels.
    if (!parsed || parsed->has_userinfo() || parsed->host().empty()) {
      return unparsable(text, "invalid sentinel address " + lib::quote(host));
    }
    Address sentinel{"", kSentinelPort};
    if (lib::Status s = read_host_port(text, *parsed, sentinel); !s) return s.error();
    options.sentinels.push_back(std::move(sentinel));
    if (comma == hosts.size()) break;
    hosts.remove_prefix(comma + 1);
  }
  return std::string(prefix) + std::string(authority.substr(0, hosts_begin)) + "sentinel" +
         std::string(text.substr(end));
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Nothing ties these rows to the parser: a parameter added to read_query, or a default changed in
// Options, has to be repeated here by hand, in the order of reading. In each row one of
// default_value and unset_default is filled and the other is empty.
constexpr UrlOption kUrlOptions[] = {
    {"db", UrlOptionScope::kEvery, "0", "",
     "the database number, in place of the one in the path (`database` in its error)"},
    {"protocol", UrlOptionScope::kEvery, "3", "", "the RESP version asked for in `HELLO`"},
    {"client_name", UrlOptionScope::kEvery, "", "none",
     "the connections' name, set with `HELLO ... SETNAME` (or `CLIENT SETNAME`)"},
    {"max_retries", UrlOptionScope::kEvery, "3", "",
     "retries of a failed command that may succeed again, within its deadline; `-1`: none"},
    {"min_retry_backoff", UrlOptionScope::kEvery, "8ms", "",
     "the shortest pause before a retry; `-1`: none"},
    {"max_retry_backoff", UrlOptionScope::kEvery, "512ms", "",
     "the longest pause before a retry, which doubles from `min_retry_backoff`"},
    {"dial_timeout", UrlOptionScope::kEvery, "5s", "",
     "time to connect and greet the server (TLS handshake and `HELLO` included)"},
    {"read_timeout", UrlOptionScope::kEvery, "3s", "",
     "time a command's reply may take; `0` or `-1`: no limit"},
    {"write_timeout", UrlOptionScope::kEvery, "", "`read_timeout`",
     "time writing a command may take; `0` or `-1`: no limit"},
    {"pool_fifo", UrlOptionScope::kEvery, "false", "",
     "`true`: the idle connection used longest ago is taken first, not the latest"},
    {"pool_size", UrlOptionScope::kEvery, "", "10 per usable CPU",
     "connections that may carry commands at once, shared by every event loop"},
    {"pool_timeout", UrlOptionScope::kEvery, "", "`read_timeout` + 1s; 30s without `read_timeout`",
     "how long a command waits for a connection when the pool is full"},
    {"min_idle_conns", UrlOptionScope::kEvery, "0", "",
     "idle connections kept open, opened again as they are used"},
    {"max_idle_conns", UrlOptionScope::kEvery, "0", "",
     "idle connections kept at most; more are closed as they come back. `0`: no limit of its own"},
    {"max_active_conns", UrlOptionScope::kEvery, "0", "",
     "open connections at most, in place of `pool_size` when smaller. `0`: no limit of its own"},
    {"conn_max_idle_time", UrlOptionScope::kEvery, "30m", "",
     "an idle connection is closed after this (old name `idle_timeout`); `-1`: never"},
    {"conn_max_lifetime", UrlOptionScope::kEvery, "", "no limit",
     "a connection this long open is closed instead of being used again (old name `max_conn_age`)"},
    {"sentinel_username", UrlOptionScope::kSentinel, "", "the user `default`",
     "the user the sentinels are authenticated as"},
    {"sentinel_password", UrlOptionScope::kSentinel, "", "no credentials for the sentinels",
     "the sentinels' password (masked wherever the URL is shown)"},
    {"ssl_ca_certs", UrlOptionScope::kTls, "", "the system's CAs",
     "a PEM file of the CAs that the servers' certificates are checked against"},
    {"ssl_certfile", UrlOptionScope::kTls, "", "no client certificate",
     "a PEM file of the client certificate, for servers that ask for one"},
    {"ssl_keyfile", UrlOptionScope::kTls, "", "in `ssl_certfile`",
     "a PEM file of the client certificate's key"},
};

}  // namespace

std::span<const UrlOption> url_options() { return kUrlOptions; }

std::string address_text(const Address& address) {
  // Among hosts, a colon occurs in IPv6 addresses, where brackets keep it apart from the port's:
  // "::1" and 6379 give "[::1]:6379".
  const bool v6 = address.host.find(':') != std::string::npos;
  return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

lib::Result<Options> parse_url(std::string_view text) {
  Options options;
  std::string rewritten;
  // The two prefixes differ at their sixth character, so at most one matches and the list is read
  // once.
  for (const std::string_view prefix : {kSentinelPrefix, kTlsSentinelPrefix}) {
    if (text.substr(0, prefix.size()) != prefix) continue;
    lib::Result<std::string> rest = read_sentinels(text, prefix, options);
    if (!rest) return rest.error();
    rewritten = std::move(*rest);
    if (prefix == kTlsSentinelPrefix) options.transport = Transport::kTls;
  }
  // The parsed view points into `text` or `rewritten`, so neither may change or go away while
  // `url` is in use. A reference without a scheme parses as well and is refused by the last branch
  // below, as is "localhost:6379", whose scheme reads as "localhost".
  const auto parsed = boost::urls::parse_uri_reference(rewritten.empty() ? text : rewritten);
  if (!parsed) return unparsable(text, parsed.error().message());
  const boost::urls::url_view& url = *parsed;
  const std::string_view scheme = url.scheme();
  if (!options.sentinels.empty()) {
    // The data nodes' address is the one the sentinels name.
    options.host.clear();
    options.port = 0;
    if (lib::Status s = read_path_db(url, options); !s) return s.error();
    // The fragment is required here and ignored for the other schemes.
    options.master_name = url.fragment();
    if (options.master_name.empty()) return unparsable(text, "no master name after \"#\"");
  } else if (scheme == "redis" || scheme == "rediss") {
    options.transport = scheme == "redis" ? Transport::kTcp : Transport::kTls;
    if (lib::Status s = read_address(text, url, options); !s) return s.error();
    if (lib::Status s = read_path_db(url, options); !s) return s.error();
  } else if (scheme == "unix") {
    // The path names the socket, so the database can come just from the "db" parameter.
    options.transport = Transport::kUnix;
    options.socket_path = url.path();
    if (blank(options.socket_path)) return fail("redis: empty unix socket path");
  } else {
    return fail("redis: invalid URL scheme: " + std::string(scheme));
  }
  if (url.has_userinfo()) {
    options.username = url.user();
    if (url.has_password()) options.password = url.password();
  }
  Query query(url);
  if (lib::Status s = read_query(query, options); !s) return s.error();
  return options;
}

}  // namespace lib::redis
