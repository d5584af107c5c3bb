// A MongoDB client over libmongoc: a thread-safe pool of connections configured only from a
// connection string, a deadline-bounded ping of the primary, and collection handles. Finds of
// one document go over connections of the event loops instead where the string allows it
// (lib/mongo/loop_route.hpp).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/async/blocking.hpp"
#include "lib/core/operation_observer.hpp"
#include "lib/core/operation_report.hpp"
#include "lib/core/result.hpp"
#include "lib/mongo/collection.hpp"
#include "lib/mongo/error.hpp"

namespace lib::mongo {

namespace detail {
struct ClientState;
}

// The driver maps performance counters in a shared-memory file named after the process id,
// which a process that ends without the driver's clean-up (every stop of the service, a kill)
// leaves behind; a later process with the same id then warns on standard error. Unlinking the
// file at start-up keeps the mapping for this process and leaves nothing behind.
void release_shared_counters();

// Whether the event loops make the finds of one document themselves where the connection
// string allows it, or leave every operation to the driver.
enum class LoopFinds { kOn, kOff };

class Client {
 public:
  // A client that was never connected: every operation fails as disconnected.
  Client();

  // Creates the pool from a "mongodb" or "mongodb+srv" connection string; every setting comes
  // from the string. Exchanges nothing with the server except the DNS lookups of
  // "mongodb+srv". A string that cannot be parsed or holds invalid settings fails with the
  // driver's description. With LoopFinds::kOff every find goes to the driver.
  static Result<Client> connect(std::string_view uri, LoopFinds loop_finds = LoopFinds::kOn);

  // Blocking: sends "ping" to the primary. Server selection, connecting and the reply are all
  // bounded by what is left until the deadline, or by the string's own shorter limits. The
  // pool's settings are left untouched, so later operations do not inherit the deadline.
  Outcome<void> ping_primary(async::Deadline deadline) const;

  // A handle of a collection; binding exchanges nothing with the server.
  Collection collection(std::string_view database, std::string_view name) const;

  // Told every operation of this client and its collections by the name of the command it
  // sends ("find", "insert", "update", "ping"), its duration, and whether it failed; finding no
  // document is no failure. Set before the first operation.
  void set_observer(OperationObserver observer);

  // Told each collection operation with its database, collection and the kind of its failure,
  // the loops' finds and the driver's alike. Set before the first operation.
  void set_reporter(OperationReporter reporter);

  // Closes the pool; operations started afterwards fail as disconnected, those already
  // running finish first.
  void close();

 private:
  explicit Client(std::shared_ptr<detail::ClientState> state);

  std::shared_ptr<detail::ClientState> state_;
};

}  // namespace lib::mongo
