// What the server and its connections share: the loops, the handler chain and the limits, the
// counts of connections and requests, the slots of the per-client cap, and each loop's list of
// its connections for the shutdown. The server owns it, and every connection holds it too, so it
// outlives the server object while a connection is open.
#pragma once

#include <atomic>
#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <vector>

#include "lib/async/io.hpp"
#include "lib/http/client_slots.hpp"
#include "lib/http/handler.hpp"
#include "lib/http/limits.hpp"
#include "lib/http/next_request_read.hpp"

namespace lib::http::detail {

struct Connection;

using ConnectionList =
    boost::intrusive::list<Connection, boost::intrusive::constant_time_size<false>>;

// Requests begun and not answered on one loop: counted by that loop alone, on a cache line of
// its own, so that counting costs the loops nothing of each other's time.
struct alignas(64) RequestCount {
  std::atomic<std::size_t> value{0};
};

// How the connections of one loop read their next requests, on a cache line of its own.
struct alignas(64) LoopReads {
  NextRequestRead next;
};

struct ServerState {
  // Out of line, where Connection is complete, as making and destroying its lists needs.
  ServerState(async::Loops& loops, Handler chain, Limits limits);
  ~ServerState();

  async::Loops& loops;
  const Handler chain;
  const Limits limits;
  std::atomic<std::size_t> open{0};
  std::atomic<bool> closing{false};
  // Taken by the accepting loop, given back by each connection's own loop at its end.
  ClientSlots slots;
  std::atomic<std::size_t> refused_per_client{0};  // written by the accepting loop alone
  std::vector<RequestCount> in_progress;
  std::vector<LoopReads> reads;  // touched only by the thread of each loop
  // The connections of each loop, touched only by the thread of that loop.
  std::vector<ConnectionList> connections;
};

}  // namespace lib::http::detail
