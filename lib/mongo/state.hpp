// Internal to the MongoDB wrapper: the shared state behind a client and its collection
// handles, and the lease of one pooled connection for the length of one operation.
#pragma once

#include <mongoc/mongoc.h>

#include <atomic>
#include <memory>

#include "lib/core/operation_observer.hpp"
#include "lib/core/operation_report.hpp"
#include "lib/mongo/error.hpp"
#include "lib/mongo/loop_route.hpp"

namespace lib::mongo::detail {

// Makes sure the driver is initialised, once per process.
void init_driver();

struct Pool {
  mongoc_uri_t* uri = nullptr;
  mongoc_client_pool_t* pool = nullptr;
  // The route that the driver's monitoring tells each change of the deployment; the callbacks
  // point at this pool, which ends their calls before it goes.
  std::weak_ptr<LoopRoute> route;

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();
};

// Every operation holds the pool it started with, so close() only drops the shared reference
// and the pool is destroyed once the last running operation has pushed its connection back.
struct ClientState {
  std::atomic<std::shared_ptr<Pool>> pool;
  // Null when the connection string asks for what only the driver does.
  std::shared_ptr<LoopRoute> route;
  OperationObserver observer;
  OperationReporter reporter;
};

class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, mongoc_client_t* client);
  Lease(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  mongoc_client_t* client() const { return client_; }

 private:
  std::shared_ptr<Pool> pool_;
  mongoc_client_t* client_;
};

// Pops a connection of the state's pool, or fails as disconnected.
Outcome<Lease> lease(const std::shared_ptr<ClientState>& state);

}  // namespace lib::mongo::detail
