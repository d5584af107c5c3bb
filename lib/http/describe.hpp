// How the server's operator lines name an endpoint and a fault that ended a coroutine.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <exception>
#include <string>

namespace lib::http {

// "127.0.0.1:8080", "[::1]:8080".
std::string describe(const boost::asio::ip::tcp::endpoint& endpoint);

// The exception's what(), or "unknown fault" for one that is not a std::exception.
std::string describe(std::exception_ptr fault);

}  // namespace lib::http
