#include "lib/async/blocking.hpp"

#include <algorithm>
#include <thread>

namespace lib::async {

boost::asio::thread_pool& blocking_pool() {
  // Most blocking calls wait on the network rather than the processor, so the pool is larger
  // than the number of cores; it is fixed so that load never grows the thread count.
  static boost::asio::thread_pool pool(
      std::max<std::size_t>(16, 4 * std::max(1u, std::thread::hardware_concurrency())));
  return pool;
}

}  // namespace lib::async
