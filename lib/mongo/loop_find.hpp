// Finds of one document on the event loops: where the connection string names one server,
// reached over plain TCP without credentials, the first match of a filter is asked for on a
// connection of the calling coroutine's loop, so the request path hands nothing to a driver
// thread. Anything the loop cannot answer itself goes back to the driver.
#pragma once

#include <mongoc/mongoc.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/async/blocking.hpp"
#include "lib/mongo/document.hpp"
#include "lib/mongo/error.hpp"

namespace lib::mongo::detail {

// The one server of a connection string that the loops may reach themselves.
struct LoopRoute {
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  // The string's limits on opening a connection and on one exchange; zero or less is none.
  std::chrono::milliseconds connect_limit{0};
  std::chrono::milliseconds socket_limit{0};
  // Connections of every loop together, the string's own pool size.
  std::size_t limit = 0;
  // Keys the route's idle connections on each loop.
  std::uint64_t id = 0;
  std::atomic<std::size_t> open = 0;
  // Cleared for good once the server turns out to be a replica-set member, too old for OP_MSG
  // or unable to tell, whose finds the driver, with its server selection, must make.
  std::atomic<bool> usable = true;
};

// The route of a connection string that names one host over TCP (its name looked up here,
// blocking), without TLS, credentials, compression, a replica set, a load balancer, a read
// preference other than the primary or a read concern; null for every other string.
std::shared_ptr<LoopRoute> loop_route(const mongoc_uri_t* uri);

// The first document the server returns for the filter ("limit" 1 in a single batch), the
// not-found failure, or the deadline failure once the deadline passed. Nothing when the driver
// has to make the find instead: every connection under the limit is in use, the route turned
// out not to be usable, or the exchange failed in any way, which the driver then describes
// in its own words.
boost::asio::awaitable<std::optional<Outcome<Document>>> find_first_on_loop(
    std::shared_ptr<LoopRoute> route, const std::string& database, const std::string& collection,
    const Document& filter, std::optional<async::Deadline> deadline);

}  // namespace lib::mongo::detail
