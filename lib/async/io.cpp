#include "lib/async/io.hpp"

namespace lib::async {

boost::asio::io_context& main_context() {
  static boost::asio::io_context context;
  return context;
}

}  // namespace lib::async
