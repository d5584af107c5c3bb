/*
 * The pool is built on first use and keeps that size.
 */
#include "lib/password/hashing_pool.hpp"

#include "lib/core/cpus.hpp"

namespace lib::password {

boost::asio::thread_pool& hashing_pool() {
  static boost::asio::thread_pool pool(lib::usable_cpus());
  return pool;
}

}  // namespace lib::password
