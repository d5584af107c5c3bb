// The threads that compute password hashes: one per CPU the process may use, since a hash is
// nothing but computation. Hashes beyond that wait in this pool's own queue, apart from the
// store calls, whose deadlines must not run out behind them.
#pragma once

#include <boost/asio/thread_pool.hpp>

namespace lib::password {

boost::asio::thread_pool& hashing_pool();

}  // namespace lib::password
