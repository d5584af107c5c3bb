// The first attempt of a write on a non-blocking socket: what the socket takes at once, in one
// system call when it takes everything, as it nearly always does for a small message on a peer
// that keeps up. The caller waits, within its own limit, only for what is left.
#pragma once

#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

namespace lib::async {

// The bytes of `buffers` the stream took without waiting; `ec` is set only by a real failure,
// not by a socket that had no more room.
template <class Stream, class Buffers>
std::size_t write_now(Stream& stream, const Buffers& buffers, boost::system::error_code& ec) {
  const std::size_t written = boost::asio::write(stream, buffers, ec);
  if (ec == boost::asio::error::would_block) ec.clear();
  return written;
}

}  // namespace lib::async
