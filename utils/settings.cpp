/*
 * Turns environment variables into a typed Settings object and prints the README tables that
 * document them, both from one catalogue of rows. A row pairs a variable's name, default and
 * meaning with a reader function, which parses the text and stores the result in one member of
 * Settings. The Settings constructor runs the default values through those readers, and
 * ReadSettings then runs the values found in the environment through the same ones, collecting
 * missing names and the first refused value. The catalogue is built once, on first use, and stays
 * unchanged afterwards, so lookups may hand out pointers and views into it.
 */
#include "utils/settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "lib/core/env.hpp"
#include "lib/core/markdown.hpp"
#include "lib/http/client_prefix.hpp"
#include "lib/http/token.hpp"
#include "lib/redis/options.hpp"

namespace utils {

// Its constructor runs during static initialisation and calls SettingsCatalogue, whose
// function-local static is built on that first call, so the rows exist by then. ReadSettings fills
// an object of its own and does not touch this one.
Settings Config;

namespace {

// A value refused: the value in quotes, then why.
lib::Error Refused(std::string_view text, std::string_view why) {
  // The text is copied into the message, so the error outlives the view it was made from. For
  // example, the text 5x refused by AsCount<false> reads "5x" is not a positive decimal integer,
  // and ReadSettings puts the variable's name and a colon before it.
  std::string message = "\"";
  message.append(text);
  message.append("\" ");
  message.append(why);
  return lib::Error{std::move(message)};
}

// Accepts whatever it is given: URLs and addresses read through it are not checked here, only
// where they are used. It returns a Result merely to fit the parse parameter of Read.
lib::Result<std::string> AsText(std::string_view text) { return std::string(text); }

// A comma-separated list, which replaces the default whole.
lib::Result<std::vector<std::string>> AsList(std::string_view text) {
  // Nothing is trimmed and empty items are kept: "a,,b" gives "a", "" and "b", and "a, b" gives
  // "a" and " b" with its space.
  std::vector<std::string> items;
  while (true) {
    const std::size_t comma = text.find(',');
    // On the last item comma is npos, and substr(0, npos) takes all that is left; so the item has
    // to be stored before the loop tests for the end.
    items.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

// The template argument decides whether 0 is a value, for settings where it means "no cap", or a
// mistake. It is a compile-time parameter because Read takes its parser as a template argument,
// which leaves no place for a run-time flag.
template <bool zero_allowed>
lib::Result<std::size_t> AsCount(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the comparison with the end is what
  // refuses "10k", which would otherwise count as 10. A sign, a leading space and a number too
  // large for size_t set ec and are refused with the same message.
  if (ec != std::errc() || end != text.data() + text.size() || (value == 0 && !zero_allowed)) {
    return Refused(text, zero_allowed ? "is not a non-negative decimal integer"
                                      : "is not a positive decimal integer");
  }
  return value;
}

// Signed 64 bits, like PasscodeLimits::max_failures, with 0 allowed because it means that there is
// no budget.
lib::Result<std::int64_t> AsFailureBudget(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // For a signed type from_chars accepts a minus sign, so "-5" parses without an error and needs
  // the test for values below 0. AsCount has no such test because its type is unsigned.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return Refused(text, "is not a non-negative decimal integer");
  }
  return value;
}

// A window that Redis can keep a key for: at least a millisecond, never switched off.
lib::Result<std::chrono::milliseconds> AsWindow(std::string_view text) {
  const lib::Result<lib::Limit> parsed = lib::parse_duration(text);
  if (!parsed) return parsed.error();
  const lib::Limit& limit = *parsed;
  // An empty limit is tested first, since it has no value to compare. The bound is tested before
  // the cast below, which cuts off fractions of a millisecond: a shorter window would become 0,
  // and a PEXPIRE of 0 deletes the key at once, so failures would never add up.
  if (!limit || *limit < std::chrono::milliseconds(1)) {
    return Refused(text, "is not a duration of at least a millisecond");
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(*limit);
}

// The result is a switch, so the one accepted format gives true. No text stands for "off"; leaving
// the variable unset or empty does that.
lib::Result<bool> AsLogFormat(std::string_view text) {
  if (text != "json") return Refused(text, "is not a log format (\"json\")");
  return true;
}

// True means JSON, so the default "text" is stored as false. The comparison is exact, and "JSON"
// is refused.
lib::Result<bool> AsLineFormat(std::string_view text) {
  if (text != "text" && text != "json") {
    return Refused(text, "is not a log format (\"text\" or \"json\")");
  }
  return text == "json";
}

// Turns the empty optional that parse_level gives for an unknown name into an error that quotes
// the text and lists the accepted names.
lib::Result<lib::process::Level> AsLevel(std::string_view text) {
  const std::optional<lib::process::Level> level = lib::process::parse_level(text);
  if (!level) return Refused(text, "is not a level (\"debug\", \"info\", \"warn\" or \"error\")");
  return *level;
}

// Just these two lower-case words count: "true", "1" and "ON" are refused rather than taken as
// off.
lib::Result<bool> AsOnOff(std::string_view text) {
  if (text == "on") return true;
  if (text == "off") return false;
  return Refused(text, "is neither \"on\" nor \"off\"");
}

lib::Result<std::string> AsHeaderName(std::string_view text) {
  if (!lib::http::is_token(text)) return Refused(text, "is not a header name");
  return std::string(text);
}

// Parsing serves as a check at start-up. The parsed endpoint is dropped and the member keeps the
// text, to which a path may still have to be appended in the case of the base URL.
lib::Result<std::string> AsOtlpEndpoint(std::string_view text) {
  const lib::Result<lib::trace::Endpoint> endpoint = lib::trace::parse_endpoint(text);
  if (!endpoint) return endpoint.error();
  return std::string(text);
}

// The sense is inverted: true means that tracing is switched off, so the default "otlp" stores
// false. Keep this in mind when testing otel_traces_exporter_none.
lib::Result<bool> AsTracesExporterNone(std::string_view text) {
  if (text != "otlp" && text != "none") return Refused(text, "is not \"otlp\" or \"none\"");
  return text == "none";
}

// The error names the two protocols the exporter speaks; a protocol added to the enum needs a line
// here and a change to that message.
lib::Result<lib::trace::Protocol> AsOtlpProtocol(std::string_view text) {
  if (text == "http/protobuf") return lib::trace::Protocol::kProtobuf;
  if (text == "http/json") return lib::trace::Protocol::kJson;
  return Refused(text, "is not a protocol of the exporter (\"http/protobuf\", \"http/json\")");
}

// "none" is an accepted value that stores false, the same as the default, so it can be written out
// explicitly.
lib::Result<bool> AsOtlpGzip(std::string_view text) {
  if (text != "gzip" && text != "none") return Refused(text, "is not \"gzip\" or \"none\"");
  return text == "gzip";
}

// OpenTelemetry's time settings are whole milliseconds.
lib::Result<std::chrono::milliseconds> AsMilliseconds(std::string_view text) {
  // The number has no unit, unlike the service's own time settings: "5000" is five seconds, while
  // "5s" is refused because parsing stops at the s. Zero passes.
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return Refused(text, "is not a non-negative number of milliseconds");
  }
  return std::chrono::milliseconds(value);
}

// The name is tried with an empty argument because the ratio is a setting of its own and each row
// is read without sight of the others. The sampler built here is thrown away.
lib::Result<std::string> AsSamplerName(std::string_view text) {
  const lib::Result<lib::trace::Sampler> sampler = lib::trace::Sampler::parse(text, {});
  if (!sampler) return sampler.error();
  return std::string(text);
}

// The ratio is tried under the name "traceidratio" whichever sampler is configured, so an invalid
// ratio is reported even when the chosen sampler would not use it.
lib::Result<std::string> AsSamplerRatio(std::string_view text) {
  const lib::Result<lib::trace::Sampler> sampler = lib::trace::Sampler::parse("traceidratio", text);
  if (!sampler) return sampler.error();
  return std::string(text);
}

// Stores what parse makes of the text in the member; the parse's error is the cause.
template <auto member, auto parse>
lib::Status Read(std::string_view text, Settings& into) {
  // Each pair of member and parser makes a separate function with the signature that a row's read
  // field needs. The parser's result must be assignable to the member, which the compiler checks
  // for each row.
  auto parsed = parse(text);
  if (!parsed) return parsed.error();
  // Reached only after a successful parse, so a refused text leaves the member as it was, with its
  // default.
  into.*member = std::move(parsed).value();
  return {};
}

// serect reads the secret itself, before ".env" is loaded; the row is here for the README and
// for the names ".env" may hold.
lib::Status ReadSecret(std::string_view, Settings&) { return {}; }

// Letters apart, counting a substitution, an insertion or a deletion as one, and letter case
// as nothing.
std::size_t Distance(std::string_view a, std::string_view b) {
  // Folds the ASCII letters alone, by the fixed offset of 32 between the cases, and so does not
  // depend on the locale.
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  // One row of the edit-distance table is enough: after round i, row[j] is the distance between
  // the first i letters of a and the first j letters of b.
  std::vector<std::size_t> row(b.size() + 1);
  // Before the first round a's prefix is empty, and reaching j letters of b takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous round's value for j - 1, which the inner loop has already overwritten in
    // row by the time it is needed.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before row[j] is replaced, because it is both the cost of a deletion here and the
      // diagonal of the next column.
      const std::size_t above = row[j];
      const std::size_t change = diagonal + (upper(a[i - 1]) == upper(b[j - 1]) ? 0 : 1);
      // The cheapest of deleting a letter of a, inserting one of b, and matching or substituting.
      // "LOG_LEVL" against "LOG_LEVEL" ends at 1: every letter matches but for one inserted E.
      row[j] = std::min({above + 1, row[j - 1] + 1, change});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// No default is set, so the Settings constructor passes over the row and ReadSettings reports the
// variable when it is empty.
Setting Required(std::string_view name, SettingReader read, std::string_view meaning) {
  return Setting{.name = name, .kind = SettingKind::kRequired, .meaning = meaning, .read = read};
}

// A setting whose default is a value: every Settings starts with what read makes of it.
Setting Defaulted(std::string_view name, std::string_view value, SettingReader read,
                  std::string_view meaning) {
  // The value is text in the variable's own syntax and goes through the same reader as an
  // operator's value, so the table and the value in force cannot differ. It must not be empty,
  // since an empty default_value marks a row without one.
  return Setting{.name = name,
                 .kind = SettingKind::kOptional,
                 .default_value = value,
                 .meaning = meaning,
                 .read = read};
}

// A setting whose default is its member left empty; `unset` says what that does.
Setting Unset(std::string_view name, std::string_view unset, SettingReader read,
              std::string_view meaning) {
  // default_value stays empty, which makes the constructor skip the row and ShownDefault print the
  // words of unset instead. The reader never sees those words.
  return Setting{.name = name,
                 .kind = SettingKind::kOptional,
                 .unset_default = unset,
                 .meaning = meaning,
                 .read = read};
}

// The REDIS_URI row's meaning: the URL's forms, then every option of its query but the
// sentinels' own, which the forms name.
std::string RedisUriMeaning() {
  std::string text =
      R"md(the Redis URL: `redis://[[user]:password@]host[:port][/db][?options]`, `rediss://...` (TLS 1.2+, certificate checked), `unix://[[user]:password@]/path/to/socket[?db=N&...]`, or for Redis Sentinel `redis-sentinel://[[user]:password@]host1[:port][,host2[:port]...][/db][?options]#master-name` (`rediss-sentinel://` over TLS; port 26379; the user and password are the data nodes', `sentinel_username` and `sentinel_password` the sentinels'; see [Redis](#redis)). Options: )md";
  // Empty for the first option and a comma with a space from then on. It is set only after an
  // option has been written, so skipped options leave no stray commas.
  std::string_view separator;
  for (const lib::redis::UrlOption& option : lib::redis::url_options()) {
    if (option.scope == lib::redis::UrlOptionScope::kSentinel) continue;
    text.append(separator);
    text.push_back('`');
    text.append(option.name);
    text.push_back('`');
    separator = ", ";
  }
  return text;
}

// Every setting, the required ones first, in the README's order.
std::vector<Setting> CatalogueRows() {
  // The order has effects beyond the README: ReadSettings lists missing names and picks the first
  // invalid value in it, and ClosestSetting settles ties by it.
  std::vector<Setting> rows;
  // ReadSecret stores nothing, and ReadSettings recognises this row by that very function. Another
  // reader here would make an empty secret appear among the missing settings.
  rows.push_back(Required(
      "EMAIL_VERIFY_SECRET", ReadSecret,
      R"md(the secret shared with the verification issuer. Read from the process environment only, before `.env` is loaded: a value given only in `.env` is ignored, and start-up refuses an empty secret)md"));
  // Built at run time, unlike the literals of the other rows, and passed on as a view; being
  // static, it lives as long as the catalogue that refers to it.
  static const std::string redis_uri_meaning = RedisUriMeaning();
  // Stored unparsed: RedisClientDriver parses the URL and stops the process when it is malformed.
  rows.push_back(Required("REDIS_URI", Read<&Settings::redis_uri, AsText>, redis_uri_meaning));
  rows.push_back(
      Required("API_TEST_PORT", Read<&Settings::api_test_port, AsText>,
               R"md(the listen address, `[host]:port` (`:8080` listens on every interface))md"));
  rows.push_back(Required(
      "MONGO_URI", Read<&Settings::mongo_uri, AsText>,
      R"md(a MongoDB connection string (`mongodb://` or `mongodb+srv://`); hosts, credentials, replica set, TLS, pool sizes and time limits are all set there)md"));
  rows.push_back(Defaulted(
      "CORS_ALLOWED_ORIGINS", "https://shop.example.com,http://localhost:4200",
      Read<&Settings::cors_allowed_origins, AsList>,
      R"md(comma-separated origins of the browser front ends allowed by the CORS layer, replacing the default; set the production origin here. See "CORS" below)md"));
  rows.push_back(Defaulted(
      "CORS_ALLOWED_HEADERS", "X-Requested-With,Content-Type",
      Read<&Settings::cors_allowed_headers, AsList>,
      R"md(comma-separated request headers that a preflight may name, replacing the default (names in any letter case; `Accept`, `Accept-Language`, `Content-Language` and `Origin` are always allowed). Add `REQUEST_ID_HEADER`'s name when browsers send it)md"));
  rows.push_back(Unset(
      "ACCESS_LOG", R"md(unset: no access log)md", Read<&Settings::access_log, AsLogFormat>,
      R"md(`json`: one JSON object per answered request on standard error. See "Access log and request IDs" below)md"));
  rows.push_back(Unset(
      "REQUEST_ID_HEADER", R"md(unset: IDs for the access log only)md",
      Read<&Settings::request_id_header, AsHeaderName>,
      R"md(a header name, e.g. `X-Request-Id`: a request's ID is taken from that header when it holds 1 to 128 characters of `A-Z a-z 0-9 . _ -` (and appears once), otherwise generated, and the answer carries it in the same header)md"));
  // The empty member matters to watched_address in redisdb.cpp, which then falls back on the host
  // and port of the URL; for a set behind sentinels it returns nothing and the current primary is
  // watched.
  rows.push_back(Unset(
      "REDIS_WATCHED_ADDR",
      R"md(the host and port of `REDIS_URI`; with `redis-sentinel://`, whichever primary the sentinels named last)md",
      Read<&Settings::redis_watched_addr, AsText>,
      R"md(`host:port` of the Redis server whose refused connection makes a registration answer 500 instead of going on without the resend limit)md"));
  rows.push_back(Unset(
      "MANAGEMENT_ADDR", R"md(unset: no management listener)md",
      Read<&Settings::management_addr, AsText>,
      R"md(`[host]:port` (the syntax of `API_TEST_PORT`, and never the same address) of a second listener serving `GET /health/live`, `GET /health/ready` (both stores pinged within 1 s) and `GET /metrics` (Prometheus text format 0.0.4); its requests are not counted with the client routes and print nothing. Keep it off the public network)md"));
  // parse_duration is used directly, so the member receives a lib::Limit, which can also be empty.
  // AsWindow exists for the one duration where that is not acceptable.
  rows.push_back(Defaulted(
      "HTTP_HEADER_TIMEOUT", "10s", Read<&Settings::http_header_timeout, lib::parse_duration>,
      R"md(time until a request's header must be complete, counted from the accept for a connection's first request and from the first byte for each later one; then 408 and the connection closes. A connection that sends nothing within it after the accept is closed without an answer)md"));
  rows.push_back(Defaulted(
      "HTTP_BODY_TIMEOUT", "30s", Read<&Settings::http_body_timeout, lib::parse_duration>,
      R"md(time from the end of a request's header until its body must be complete; then 408 and the connection closes)md"));
  rows.push_back(Defaulted(
      "HTTP_IDLE_TIMEOUT", "120s", Read<&Settings::http_idle_timeout, lib::parse_duration>,
      R"md(a kept-alive connection without a byte of a next request is closed after this)md"));
  rows.push_back(Defaulted(
      "HTTP_WRITE_TIMEOUT", "30s", Read<&Settings::http_write_timeout, lib::parse_duration>,
      R"md(time to write an answer, counted from when it is ready (the registration's 20-second wait is not counted); then the connection closes)md"));
  // Zero is refused here because leaving the variable unset already selects the derived cap; the
  // per-client cap below accepts it as "no cap".
  rows.push_back(Unset(
      "HTTP_MAX_CONNECTIONS", R"md(the open-file limit less 256 and the Redis pool size)md",
      Read<&Settings::http_max_connections, AsCount<false>>,
      R"md(client connections open at once; at the cap the server stops accepting until one ends, and new clients wait in the listen backlog. At start-up the open-file limit is raised to its hard maximum, and the cap never reaches into the descriptors kept for the store clients)md"));
  rows.push_back(Defaulted(
      "HTTP_MAX_CONNECTIONS_PER_CLIENT", "1024",
      Read<&Settings::http_max_connections_per_client, AsCount<true>>,
      R"md(client connections open at once from one peer address (the address the connection comes from, never one reported in `X-Forwarded-For`; an IPv6 address counts by its network of `CLIENT_IPV6_PREFIX` bits); a further connection from that address is closed at once after the accept and counted in `account_http_connections_refused_total{reason="per_client"}`. `0`: no cap. Peers in `TRUSTED_PROXIES` are exempt)md"));
  rows.push_back(Unset(
      "TRUSTED_PROXIES", R"md(unset: none)md",
      Read<&Settings::trusted_proxies, lib::http::TrustedProxies::parse>,
      R"md(comma-separated IPv4 and IPv6 ranges in CIDR notation (`10.0.0.0/8, 127.0.0.1/32, ::1/128`; a bare address is a range of itself) of the reverse proxies in front of the service. A request from such a peer has as its client the rightmost `X-Forwarded-For` entry that is not itself a trusted proxy (the leftmost when all are; an entry that is not an IP address ends the walk); `X-Forwarded-For` from any other peer is ignored. These peers are also exempt from `HTTP_MAX_CONNECTIONS_PER_CLIENT`)md"));
  rows.push_back(Defaulted(
      "SHUTDOWN_TIMEOUT", "30s", Read<&Settings::shutdown_timeout, lib::parse_duration>,
      R"md(on SIGTERM or SIGINT the listener closes, idle connections close and every request already read is answered; after this long the remaining connections are closed and the process exits 1 ("Stopped with N requests unanswered") instead of 0 ("Stopped"). A second signal ends it at once with status 1)md"));
  rows.push_back(Unset("ACCT_IO_THREADS",
                       R"md(one per usable CPU (affinity mask and cgroup quota))md",
                       Read<&Settings::io_threads, AsCount<false>>,
                       R"md(number of event loops, each run by one thread)md"));
  rows.push_back(Defaulted(
      "HASH_QUEUE_SECONDS", "30", Read<&Settings::hash_queue, lib::parse_duration>,
      R"md(the most password-hashing work that may wait to start, as a duration (`30` is thirty seconds; `0` switches the bound off), estimated from the mean time of the latest hashes over the hashing threads; a registration beyond it is answered 503 `ServiceBusy` at once)md"));
  rows.push_back(Unset(
      "CLIENT_LIMIT_REGISTER", R"md(unset: no limit)md",
      Read<&Settings::client_limit_register, ParseClientLimit>,
      R"md(`N/DURATION` (e.g. `10/1m`): registrations one client address may send within a window; more are answered 429 `TooManyRequests` before their body is read. See "Client limits" below)md"));
  rows.push_back(Unset(
      "CLIENT_LIMIT_VERIFY", R"md(unset: no limit)md",
      Read<&Settings::client_limit_verify, ParseClientLimit>,
      R"md(`N/DURATION` (e.g. `60/5m`): requests to both verification routes together that one client address may send within a window)md"));
  rows.push_back(Defaulted(
      "CLIENT_IPV6_PREFIX", "64",
      Read<&Settings::client_ipv6_prefix, lib::http::parse_client_prefix>,
      R"md(the leading bits of an IPv6 client address, 48 to 128, that make one client for the client limits and for `HTTP_MAX_CONNECTIONS_PER_CLIENT`: every address of that network shares one count, keyed by the network (`2001:db8:0:1::/64`). An IPv4-mapped address counts as its IPv4 address. See "Client limits" below)md"));
  // CountOTPAttempt's script refuses once the stored count has reached the budget. With 100, the
  // attempt that finds 99 failures is still compared and may bring the count to 100; the next one
  // is refused uncompared.
  rows.push_back(Defaulted(
      "PASSCODE_MAX_FAILURES", "100", Read<&Settings::passcode_max_failures, AsFailureBudget>,
      R"md(wrong passcodes one address may send within `PASSCODE_FAILURE_WINDOW`, over every passcode record the issuer writes for it; from then on a passcode for the address is answered 429 `OTPAttemptsExceeded` before it is compared, and only the link verifies it. `0`: no budget. See "The guess budget" below)md"));
  // Milliseconds are what the script's PEXPIRE takes: 24h becomes 86400000. The expiry is set only
  // when the count goes to 1, so later failures do not lengthen the window.
  rows.push_back(Defaulted(
      "PASSCODE_FAILURE_WINDOW", "24h", Read<&Settings::passcode_failure_window, AsWindow>,
      R"md(how long an address's count of wrong passcodes lives, from the first failure it counts; an activation deletes it)md"));
  rows.push_back(Defaulted(
      "LOG_FORMAT", "text", Read<&Settings::log_json, AsLineFormat>,
      R"md(`text`: each line as it is, the logger's lines on standard error after the local date and time; `json`: each line on its stream as one JSON object with `time` (RFC 3339, milliseconds, UTC), `level`, `stream`, `msg` (the text as `text` prints it) and, on a line written while a request is handled, its `request_id` and `trace_id`; a panic as one object whose `stack` holds its trace. The access log's objects are written as they are in both. See "Operator lines" below)md"));
  rows.push_back(Defaulted(
      "LOG_LEVEL", "debug", Read<&Settings::log_level, AsLevel>,
      R"md(`debug`, `info`, `warn` or `error`: lines of a lower level are dropped, in either format. Each line's level is in the table of "Operator lines" below)md"));
  rows.push_back(Unset(
      "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", R"md(unset: `OTEL_EXPORTER_OTLP_ENDPOINT`)md",
      Read<&Settings::otel_traces_endpoint, AsOtlpEndpoint>,
      R"md(`http://` or `https://` URL to which spans are sent, used as it is. Tracing is on when this or `OTEL_EXPORTER_OTLP_ENDPOINT` is set and `OTEL_TRACES_EXPORTER` is not `none`; off, it costs the requests nothing. See "Traces" below)md"));
  rows.push_back(
      Unset("OTEL_EXPORTER_OTLP_ENDPOINT", R"md(unset: no tracing)md",
            Read<&Settings::otel_endpoint, AsOtlpEndpoint>,
            R"md(the collector's base URL; spans go to it with `/v1/traces` appended)md"));
  rows.push_back(Defaulted("OTEL_TRACES_EXPORTER", "otlp",
                           Read<&Settings::otel_traces_exporter_none, AsTracesExporterNone>,
                           R"md(`none` switches tracing off whatever the endpoints say)md"));
  rows.push_back(Defaulted(
      "OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf",
      Read<&Settings::otel_protocol, AsOtlpProtocol>,
      R"md(`http/protobuf` (body `application/x-protobuf`) or `http/json` (`application/json`, OTLP's JSON mapping))md"));
  // Has no default value on purpose of precedence: were one filled in, this member would always be
  // set and the general protocol above could never take effect.
  rows.push_back(
      Unset("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", R"md(`OTEL_EXPORTER_OTLP_PROTOCOL`)md",
            Read<&Settings::otel_traces_protocol, AsOtlpProtocol>,
            R"md(the protocol of the spans' export, in place of `OTEL_EXPORTER_OTLP_PROTOCOL`)md"));
  rows.push_back(Unset(
      "OTEL_EXPORTER_OTLP_HEADERS", R"md(unset: none)md",
      Read<&Settings::otel_headers, lib::trace::parse_key_values>,
      R"md(`key1=value1,key2=value2` (percent-encoded): headers of every export request, such as a collector's API key)md"));
  // A bare number of milliseconds, so the default is ten seconds. "10s", right for the HTTP
  // timeouts above, is refused here.
  rows.push_back(Defaulted(
      "OTEL_EXPORTER_OTLP_TIMEOUT", "10000", Read<&Settings::otel_timeout, AsMilliseconds>,
      R"md(milliseconds one export request may take, from connecting to the collector's answer)md"));
  rows.push_back(
      Defaulted("OTEL_EXPORTER_OTLP_COMPRESSION", "none", Read<&Settings::otel_gzip, AsOtlpGzip>,
                R"md(`gzip`: export bodies are compressed (`Content-Encoding: gzip`))md"));
  rows.push_back(Unset(
      "OTEL_EXPORTER_OTLP_CERTIFICATE", R"md(unset: the system's CAs)md",
      Read<&Settings::otel_certificate, AsText>,
      R"md(a PEM file of the CAs that an `https://` collector's certificate is checked against)md"));
  rows.push_back(Defaulted(
      "OTEL_SERVICE_NAME", "account-service", Read<&Settings::otel_service_name, AsText>,
      R"md(the `service.name` of the spans' resource, over one in `OTEL_RESOURCE_ATTRIBUTES`)md"));
  rows.push_back(Unset(
      "OTEL_RESOURCE_ATTRIBUTES", R"md(unset: none)md",
      Read<&Settings::otel_resource_attributes, lib::trace::parse_key_values>,
      R"md(`key1=value1,key2=value2` (percent-encoded): further attributes of the resource, such as `deployment.environment.name=production`; the service sets `service.version`, `service.instance.id` and `telemetry.sdk.*` itself)md"));
  rows.push_back(Defaulted(
      "OTEL_TRACES_SAMPLER", "parentbased_always_on", Read<&Settings::otel_sampler, AsSamplerName>,
      R"md(`always_on`, `always_off`, `traceidratio`, `parentbased_always_on`, `parentbased_always_off` or `parentbased_traceidratio`; the parent-based ones follow the sampled flag of the caller's `traceparent`)md"));
  rows.push_back(Defaulted(
      "OTEL_TRACES_SAMPLER_ARG", "1", Read<&Settings::otel_sampler_arg, AsSamplerRatio>,
      R"md(the ratio of traces recorded, from 0 to 1, for the `traceidratio` samplers)md"));
  rows.push_back(Defaulted(
      "OTEL_BSP_SCHEDULE_DELAY", "5000", Read<&Settings::otel_bsp_schedule_delay, AsMilliseconds>,
      R"md(milliseconds between two exports of spans (a full batch goes at once))md"));
  rows.push_back(Defaulted(
      "OTEL_BSP_MAX_QUEUE_SIZE", "2048", Read<&Settings::otel_bsp_max_queue_size, AsCount<false>>,
      R"md(spans that may wait for their export; more are dropped and counted in `account_trace_spans_total{outcome="dropped"}`)md"));
  rows.push_back(Defaulted("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "512",
                           Read<&Settings::otel_bsp_max_export_batch_size, AsCount<false>>,
                           R"md(spans in one export request)md"));
  rows.push_back(Defaulted(
      "OTEL_BSP_EXPORT_TIMEOUT", "30000", Read<&Settings::otel_bsp_export_timeout, AsMilliseconds>,
      R"md(milliseconds one batch may take, its retries of the collector's 429, 502, 503 and 504 answers included; then its spans count as `failed`)md"));
  rows.push_back(Defaulted(
      "MONGO_LOOP_FINDS", "on", Read<&Settings::mongo_loop_finds, AsOnOff>,
      R"md(`on`: the finds of one document go over the event loops' own MongoDB connections where `MONGO_URI` allows it (see [MongoDB finds on the event loops](#mongodb-finds-on-the-event-loops) below); `off`: every find goes to libmongoc, as every write does, and nothing else changes)md"));
  return rows;
}

}  // namespace

// Every Settings therefore starts with the documented defaults, and rows without a default leave
// their member as it was initialised. CatalogueRows must never create a Settings: this constructor
// would then re-enter the catalogue's initialisation while it is still running.
Settings::Settings() {
  for (const Setting& setting : SettingsCatalogue()) {
    if (setting.default_value.empty()) continue;
    // Every default value is valid: the catalogue's test reads each one.
    static_cast<void>(setting.read(setting.default_value, *this));
  }
}

// The static is initialised once even when threads call at the same time, and the vector is const,
// so references, pointers and views to its rows hold until the process's static objects are
// destroyed.
const std::vector<Setting>& SettingsCatalogue() {
  static const std::vector<Setting> catalogue = CatalogueRows();
  return catalogue;
}

// A default that is a value is shown as code, in backquotes, since it can be typed as it stands.
// The words for an unset row are returned bare because they describe behaviour and may hold
// Markdown of their own.
std::string ShownDefault(const Setting& setting) {
  if (setting.default_value.empty()) return std::string(setting.unset_default);
  std::string shown = "`";
  shown.append(setting.default_value);
  shown.push_back('`');
  return shown;
}

// The match is exact, letter case included, unlike ClosestSetting's. The result points into the
// catalogue and is not the caller's to free; it is null for an unknown name.
const Setting* FindSetting(std::string_view name) {
  for (const Setting& setting : SettingsCatalogue()) {
    if (setting.name == name) return &setting;
  }
  return nullptr;
}

std::optional<std::string_view> ClosestSetting(std::string_view name) {
  std::optional<std::string_view> closest;
  // One more than the largest distance accepted, so a name three or more edits from every setting
  // gets no suggestion. "LOG_LEVL" is 1 away from LOG_LEVEL and finds it; "log_level" is 0 away,
  // since case does not count.
  std::size_t best = 3;
  for (const Setting& setting : SettingsCatalogue()) {
    const std::size_t distance = Distance(name, setting.name);
    // Strictly less, so that of two equally close names the earlier row wins.
    if (distance < best) {
      best = distance;
      closest = setting.name;
    }
  }
  return closest;
}

// Reports problems through its result and does not stop the process, leaving that to the caller.
// The settings in the result are complete only when missing is empty and invalid is unset.
SettingsRead ReadSettings() {
  SettingsRead read;
  for (const Setting& setting : SettingsCatalogue()) {
    // The name is copied into a string because a string_view does not promise the terminating zero
    // that a C string needs.
    const std::string text = lib::env_text(std::string(setting.name).c_str());
    if (text.empty()) {
      // An empty variable counts as not set. For an optional row that keeps the default, so
      // setting CORS_ALLOWED_ORIGINS to nothing does not clear the list of origins. The secret is
      // left out here because it is checked elsewhere.
      if (setting.kind == SettingKind::kRequired && setting.read != ReadSecret) {
        read.missing.push_back(setting.name);
      }
      continue;
    }
    // The reader runs before the test of read.invalid, so later rows are still read and stored
    // after a refusal and the list of missing names is complete. Only the first error is kept, in
    // catalogue order.
    if (const lib::Status done = setting.read(text, read.settings); !done && !read.invalid) {
      read.invalid = std::string(setting.name) + ": " + done.error().message;
    }
  }
  return read;
}

std::string SettingsTable(SettingKind kind) {
  const bool required = kind == SettingKind::kRequired;
  // The tables for the two kinds differ in the second column alone: a required setting has no
  // default to show, so its cell says "yes".
  std::string text = required ? "| Variable | Required | Meaning |\n|---|---|---|\n"
                              : "| Variable | Default | Meaning |\n|---|---|---|\n";
  for (const Setting& setting : SettingsCatalogue()) {
    if (setting.kind != kind) continue;
    // The default and the meaning pass through lib::markdown_cell because they are free text
    // inside a table row; the name is a plain identifier and goes in directly.
    text += "| `" + std::string(setting.name) + "` | " +
            (required ? std::string("yes") : lib::markdown_cell(ShownDefault(setting))) + " | " +
            lib::markdown_cell(setting.meaning) + " |\n";
  }
  return text;
}

// Unlike RedisUriMeaning, this lists the sentinels' options too, in the order url_options gives
// them.
std::string RedisUrlOptionsTable() {
  std::string text = "| Option | Default | Meaning |\n|---|---|---|\n";
  for (const lib::redis::UrlOption& option : lib::redis::url_options()) {
    text.append("| `");
    text.append(option.name);
    text.append("` | ");
    // The same rule as in ShownDefault: an empty default_value means that the option's words are
    // printed without code quotes.
    if (option.default_value.empty()) {
      text.append(lib::markdown_cell(option.unset_default));
    } else {
      text.push_back('`');
      text.append(lib::markdown_cell(option.default_value));
      text.push_back('`');
    }
    text.append(" | ");
    text.append(lib::markdown_cell(option.meaning));
    text.append(" |\n");
  }
  return text;
}

}  // namespace utils
