/*
 * Wraps a route's handler so that a request is counted in Redis before the handler sees it.
 * LimitedRoute packs its settings into one shared constant, and the handler it returns runs a
 * coroutine over them that works out the client's key, awaits the count, and then either answers
 * 429 itself or awaits the wrapped handler. ParseClientLimit supplies the limit from text and
 * refuses a count or window that is not positive, so the comparison in the coroutine needs no
 * special case for zero.
 */
#include "utils/client_limit.hpp"

#include <charconv>
#include <memory>
#include <utility>

#include "lib/core/duration.hpp"
#include "lib/http/client_prefix.hpp"
#include "lib/process/output.hpp"
#include "utils/answers.hpp"
#include "utils/redisdb.hpp"

namespace utils {

namespace {

// A count that takes longer lets the request through rather than hold it.
constexpr auto kCountDeadline = std::chrono::seconds(1);

// Not modified once built, so concurrent requests read one copy without a lock.
struct Limited {
  ApiRoute route;
  std::string group;
  ClientLimit limit;
  const lib::http::TrustedProxies& trusted;
  unsigned ipv6_prefix;
  lib::http::Handler next;
};

// Whole seconds until the window ends, at least one.
std::uint64_t RetrySeconds(std::chrono::milliseconds remaining) {
  // Adding 999 before the division rounds up, so a client that waits as told does not return
  // early: 1000 ms gives 1, 1001 ms gives 2. Zero or less would give 0 and is raised to 1.
  const auto seconds = (remaining.count() + 999) / 1000;
  return seconds < 1 ? 1 : static_cast<std::uint64_t>(seconds);
}

// A coroutine that keeps its three parameters by reference: the handler that owns the settings,
// the request and the answer must live until it completes.
boost::asio::awaitable<void> limited(const Limited& limited, const lib::http::Request& request,
                                     lib::http::Answer& answer) {
  const std::string client = lib::http::counted_client(
      lib::http::client_address(answer.peer().address(), request, limited.trusted),
      limited.ipv6_prefix);
  const lib::async::Deadline deadline = std::chrono::steady_clock::now() + kCountDeadline;
  const auto counted =
      co_await CountClientRequest(limited.group, client, limited.limit.window, deadline);
  const ServiceMetrics& metrics = Metrics();
  if (!counted) {
    lib::process::print_line("Internal log: Can't count client requests: " +
                             lib::process::escape_detail(counted.error().message));
    metrics.CountClientLimit(limited.route, ClientLimitOutcome::kFailed);
  } else if (counted->requests > limited.limit.requests) {
    // A count equal to the limit still passes: with "10/1m" a count of 10 goes on and 11 is
    // refused.
    lib::process::print_line("Internal log: Client limit exceeded");
    metrics.CountClientLimit(limited.route, ClientLimitOutcome::kRefused);
    const std::uint64_t retry = RetrySeconds(counted->remaining);
    (void)WriteRetryAnswer(answer, TooManyRequests(retry), retry);
    // Leaves before the wrapped handler runs, as the answer is already written.
    co_return;
  } else {
    metrics.CountClientLimit(limited.route, ClientLimitOutcome::kPassed);
  }
  co_await limited.next(request, answer);
}

}  // namespace

lib::Result<ClientLimit> ParseClientLimit(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto invalid = [&] {
    std::string message = "\"";
    message.append(text);
    message.append("\" is not a count of requests and a window, such as \"10/1m\"");
    return lib::Error::InvalidArgument(std::move(message));
  };
  if (slash == std::string_view::npos) return invalid();
  ClientLimit limit;
  const std::string_view count = text.substr(0, slash);
  const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), limit.requests);
  // from_chars stops at the first character that is no digit, so "10x/1m" is caught by comparing
  // end with the end of the count. An empty or overflowing count sets ec, and "-5" parses but
  // fails the sign check.
  if (ec != std::errc() || end != count.data() + count.size() || limit.requests <= 0) {
    return invalid();
  }
  const lib::Result<lib::Limit> window = lib::parse_duration(text.substr(slash + 1));
  // The text can fail to parse, or parse to a limit without a duration; refusing both makes the
  // double dereference below valid.
  if (!window || !*window) return invalid();
  limit.window = std::chrono::duration_cast<std::chrono::milliseconds>(**window);
  // The cast truncates, so a positive window shorter than a millisecond arrives here as 0.
  if (limit.window.count() <= 0) return invalid();
  return limit;
}

lib::http::Handler LimitedRoute(ApiRoute route, std::string group, ClientLimit limit,
                                const lib::http::TrustedProxies& trusted, unsigned ipv6_prefix,
                                lib::http::Handler next) {
  auto shared = std::make_shared<const Limited>(
      Limited{route, std::move(group), limit, trusted, ipv6_prefix, std::move(next)});
  return [shared](const lib::http::Request& request, lib::http::Answer& answer) {
    return limited(*shared, request, answer);
  };
}

}  // namespace utils
