#include "lib/mongo/operation_pool.hpp"

namespace lib::mongo {

// The calls mostly wait on the store, not on a CPU, so the number of threads is the number of
// calls in flight that keeps a store with a latency of a few milliseconds busy, whatever the
// CPUs. It is fixed, so that load never grows the thread count, and stays below the driver's
// default of 100 pooled connections, which a thread would otherwise wait for.
constexpr unsigned kOperationThreads = 64;

boost::asio::thread_pool& operation_pool() {
  static boost::asio::thread_pool pool(kOperationThreads);
  return pool;
}

}  // namespace lib::mongo
