// Finds of one document on the event loops: where the connection string allows it (see
// loop_route.hpp), the first match of a filter is asked for on a connection of the calling
// coroutine's loop, over TLS and authenticated where the string asks for it, so the request
// path hands nothing to a driver thread. Anything the loop cannot answer itself goes back to
// the driver.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "lib/async/blocking.hpp"
#include "lib/mongo/document.hpp"
#include "lib/mongo/error.hpp"
#include "lib/mongo/loop_route.hpp"

namespace lib::mongo::detail {

// The first document the server returns for the filter ("limit" 1 in a single batch), the
// not-found failure, or the deadline failure once the deadline passed. Nothing when the driver
// has to make the find instead: every connection under the limit is in use, the route rests,
// no server was selected, the server refused the connection's TLS, handshake or authentication
// or the find itself, or the exchange failed in any way; the driver then describes the failure
// in its own words.
boost::asio::awaitable<std::optional<Outcome<Document>>> find_first_on_loop(
    std::shared_ptr<LoopRoute> route, const std::string& database, const std::string& collection,
    const Document& filter, std::optional<async::Deadline> deadline);

}  // namespace lib::mongo::detail
