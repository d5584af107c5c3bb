#include "lib/mongo/operation_pool.hpp"

#include <algorithm>

#include "lib/core/cpus.hpp"

namespace lib::mongo {

// The calls mostly wait on the network, so there are more threads than CPUs; the number is
// fixed so that load never grows the thread count, and it stays below the driver's default of
// 100 pooled connections, which a thread would otherwise wait for.
boost::asio::thread_pool& operation_pool() {
  static boost::asio::thread_pool pool(std::clamp(4 * usable_cpus(), 16u, 64u));
  return pool;
}

}  // namespace lib::mongo
