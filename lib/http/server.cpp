/*
 * Accepts connections on the first loop and hands them to all loops in turn, each served by its
 * own coroutine. One shared state carries the limits, the counters and a connection list per loop;
 * the accept loop and posted work hold it by shared pointer, so it can outlive the Server.
 * listen() must succeed before start(). Stopping sets the closing flag before it closes the
 * acceptor, and work on a loop's connections is posted to that loop.
 */
#include "lib/http/server.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <exception>
#include <string>
#include <utility>

#include "lib/core/duration.hpp"
#include "lib/core/single_writer.hpp"
#include "lib/http/connection.hpp"
#include "lib/http/describe.hpp"
#include "lib/http/listen_address.hpp"
#include "lib/http/server_state.hpp"
#include "lib/http/trusted_proxies.hpp"
#include "lib/process/logger.hpp"

namespace lib::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::Connection;
using detail::kToken;
using detail::Phase;
using detail::ServerState;

}  // namespace

namespace detail {

// With no per-client cap (0) the slot table still gets a bound of 1, but the accept loop never
// consults it.
ServerState::ServerState(async::Loops& loops, Handler chain, Limits limits)
    : loops(loops),
      chain(std::move(chain)),
      limits(limits),
      slots(std::max<std::size_t>(limits.max_connections_per_client, 1), limits.client_ipv6_prefix),
      in_progress(loops.size()),
      reads(loops.size()),
      connections(loops.size()) {}

ServerState::~ServerState() = default;

// Shared by the Server and the accept coroutine, so the coroutine can still use it if the Server
// goes first.
struct Listener {
  explicit Listener(asio::io_context& loop) : acceptor(loop), pause(loop.get_executor()) {}
  asio::basic_socket_acceptor<tcp, Executor> acceptor;
  Timer pause;
};

}  // namespace detail

namespace {

// Accept failures that pass with time (descriptor or memory exhaustion, a peer that gave up).
bool transient(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
         ec == errc::connection_aborted || ec == errc::connection_reset ||
         ec == errc::interrupted || ec == errc::protocol_error;
}

asio::awaitable<void> accept_loop(std::shared_ptr<ServerState> state,
                                  std::shared_ptr<detail::Listener> listener) {
  using namespace std::chrono_literals;
  // At the connection cap the listener is looked at again after this pause; new clients wait
  // in the backlog meanwhile.
  constexpr std::chrono::milliseconds kCapPause = 10ms;
  constexpr std::chrono::milliseconds kFirstPause = 5ms;
  constexpr std::chrono::milliseconds kLongestPause = 1s;
  std::chrono::milliseconds pause = kFirstPause;
  const std::size_t cap = state->limits.max_connections;
  const std::size_t per_client = state->limits.max_connections_per_client;
  const Limit first_limit =
      state->limits.header_timeout ? state->limits.header_timeout : state->limits.idle_timeout;
  std::size_t next = 0;
  for (;;) {
    // The count is raised below before this check runs again, so accepting one at a time cannot
    // pass the cap. Closing also ends the wait, since a full server may stay full.
    while (cap != 0 && state->open.load() >= cap && !state->closing) {
      listener->pause.expires_after(kCapPause);
      co_await listener->pause.async_wait(kToken);
    }
    if (state->closing) co_return;
    asio::io_context& loop = state->loops[next];
    // The acceptor runs on the first loop, but the new socket is bound to the loop chosen here,
    // where its connection will run.
    auto [ec, socket] = co_await listener->acceptor.async_accept(loop.get_executor(), kToken);
    if (ec == asio::error::operation_aborted || state->closing) co_return;
    if (ec && transient(ec)) {
      listener->pause.expires_after(pause);
      co_await listener->pause.async_wait(kToken);
      // Repeated failures wait 5, 10, 20 and so on up to 640 ms, then 1 s each time, so that
      // exhausted descriptors do not spin the loop; a successful accept starts over.
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    if (ec) {
      error_code ignored;
      process::fatal_stop("accept tcp " + describe(listener->acceptor.local_endpoint(ignored)) +
                          ": " + ec.message());
    }
    pause = kFirstPause;

    error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    const asio::ip::address address = unmapped(peer.address());
    // A peer whose address could not be read has the unspecified one; counting it would lump
    // unrelated clients together. Exempt peers take no slot either.
    const bool holds_slot = per_client != 0 && !peer_ec && !state->limits.exempt.contains(address);
    if (holds_slot && !state->slots.take(address)) {
      add_as_only_writer(state->refused_per_client, 1);
      socket.close(peer_ec);
      continue;
    }
    error_code option_ec;
    socket.set_option(tcp::no_delay(true), option_ec);
    socket.non_blocking(true, option_ec);
    // Counted before the coroutine is spawned, so the next cap check and drained() see the
    // connection even if its loop has not run yet.
    ++state->open;
    auto connection = std::make_shared<Connection>(state, std::move(socket), next, address,
                                                   holds_slot, deadline_after(first_limit));
    asio::co_spawn(loop, detail::serve_connection(std::move(connection), peer), asio::detached);
    next = (next + 1) % state->loops.size();
  }
}

// Runs fn on every loop, each with the index of its loop.
template <class F>
void on_every_loop(const std::shared_ptr<ServerState>& state, F fn) {
  for (std::size_t i = 0; i < state->loops.size(); ++i) {
    // The copy of state keeps it alive until the loop gets to the work; fn is copied too, so it
    // must not refer to the caller's locals.
    asio::post(state->loops[i], [state, i, fn] { fn(*state, i); });
  }
}

}  // namespace

Server::Server(async::Loops& loops, Handler chain, Limits limits)
    : state_(std::make_shared<ServerState>(loops, std::move(chain), limits)),
      listener_(std::make_shared<detail::Listener>(loops[0])) {}

Result<tcp::endpoint> Server::listen(std::string_view address) {
  const Result<ListenAddress> parsed = parse_listen_address(address);
  if (!parsed) return parsed.error();
  const auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    return Error{"listen tcp " + std::string(address) + ": " + std::string(step) + ": " +
                 ec.message()};
  };

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (parsed->host.empty()) {
    // Every interface: one dual-stack socket, or IPv4 alone where IPv6 is unavailable.
    endpoint = tcp::endpoint(tcp::v6(), parsed->port);
    if (listener_->acceptor.open(tcp::v6(), ec); !ec) {
      // Set explicitly because the system default may be IPv6 only, and before bind, while it can
      // still be changed.
      listener_->acceptor.set_option(asio::ip::v6_only(false), ec);
    } else {
      endpoint = tcp::endpoint(tcp::v4(), parsed->port);
      // Overwrites the IPv6 failure in ec, so the check below judges this attempt alone.
      listener_->acceptor.open(tcp::v4(), ec);
    }
  } else {
    const Result<asio::ip::address> host = resolve_listen_host(state_->loops[0], parsed->host);
    if (!host) return host.error();
    endpoint = tcp::endpoint(*host, parsed->port);
    listener_->acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  // Must precede bind; lets a restarted server take the port while old connections linger in
  // TIME_WAIT.
  listener_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  if (listener_->acceptor.bind(endpoint, ec); ec) {
    listener_->acceptor.close();
    return fail("bind", ec);
  }
  if (listener_->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    listener_->acceptor.close();
    return fail("listen", ec);
  }
  // Read back because port 0 lets the system choose the port.
  tcp::endpoint bound = listener_->acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname", ec);
  return bound;
}

void Server::start() {
  asio::co_spawn(state_->loops[0], accept_loop(state_, listener_), [](std::exception_ptr fault) {
    if (fault) process::fatal_stop("http: accepting failed: " + describe(std::move(fault)));
  });
}

void Server::shutdown() {
  // Set first: closing the acceptor and cancelling the pause wake the accept loop, which then
  // reads the flag to decide whether to end.
  state_->closing = true;
  // At once when called on the first loop, as the signal handling is.
  asio::dispatch(state_->loops[0], [listener = listener_] {
    error_code ignored;
    listener->acceptor.close(ignored);
    listener->pause.cancel();
  });
  on_every_loop(state_, [](ServerState& state, std::size_t loop) {
    for (Connection& c : state.connections[loop]) {
      if (c.phase == Phase::kIdle) c.close();
    }
  });
}

void Server::close_all() {
  shutdown();
  on_every_loop(state_, [](ServerState& state, std::size_t loop) {
    for (Connection& c : state.connections[loop]) c.close();
  });
}

std::size_t Server::open_connections() const { return state_->open.load(); }

std::size_t Server::requests_in_progress() const {
  std::size_t total = 0;
  for (const detail::RequestCount& count : state_->in_progress) {
    // Loops keep counting during the sum, so the total is a close figure and not a snapshot.
    total += count.value.load(std::memory_order_relaxed);
  }
  return total;
}

std::size_t Server::refused_per_client() const {
  return state_->refused_per_client.load(std::memory_order_relaxed);
}

// Having no connections is not enough: a server that is still accepting may be empty for a moment.
bool Server::drained() const { return state_->closing && state_->open.load() == 0; }

}  // namespace lib::http
