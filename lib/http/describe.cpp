/*
 * Formats endpoints and faults as text, bracketing an IPv6 host so its colons stay apart from the
 * port's.
 */
#include "lib/http/describe.hpp"

#include <boost/asio/ip/address.hpp>
#include <utility>

namespace lib::http {

std::string describe(const boost::asio::ip::tcp::endpoint& endpoint) {
  const boost::asio::ip::address address = endpoint.address();
  const std::string host = address.to_string();
  return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(endpoint.port());
}

std::string describe(std::exception_ptr fault) {
  try {
    // Needs a non-null fault; a catch clause is what reveals its type.
    std::rethrow_exception(std::move(fault));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace lib::http
