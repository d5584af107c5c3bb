/*
 * Compresses the whole input in a single call, into a buffer sized beforehand for the worst case.
 */
#include "lib/trace/gzip.hpp"

#include <zlib.h>

namespace lib::trace {

Result<std::string> gzip(std::string_view bytes) {
  z_stream stream{};
  // 15 window bits, plus 16 for the gzip wrapper instead of zlib's.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Error{"gzip: cannot start the compressor"};
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // deflateBound() leaves room to finish in one call, so any result but Z_STREAM_END is a failure.
  const int done = deflate(&stream, Z_FINISH);
  // Cuts the buffer from the bound to the bytes written.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (done != Z_STREAM_END) return Error{"gzip: compression failed"};
  return out;
}

}  // namespace lib::trace
