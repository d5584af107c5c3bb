// The process's one io_context: start-up creates the store clients on it, serving runs it on
// one thread per core.
#pragma once

#include <boost/asio/io_context.hpp>

namespace lib::async {

boost::asio::io_context& main_context();

}  // namespace lib::async
