// The threads that run the driver's blocking calls, apart from the hashing pool, so that a
// lookup's deadline never runs out behind hashes.
#pragma once

#include <boost/asio/thread_pool.hpp>

namespace lib::mongo {

boost::asio::thread_pool& operation_pool();

}  // namespace lib::mongo
