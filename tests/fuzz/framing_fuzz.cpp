// Fuzzes the reading of request headers that the parser stopped in at a Transfer-Encoding or
// Content-Length conflict: the fields as sent, and the HTTP/1.0 header rebuilt without its
// Transfer-Encoding, which a new parser must then read without any such conflict.
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/framing.hpp"

namespace {

namespace bhttp = boost::beast::http;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sent(reinterpret_cast<const char*>(data), size);

  if (const std::optional<lib::http::SentField> field = lib::http::sent_field(sent)) {
    require(sent.starts_with(field->bytes) && field->bytes.ends_with("\r\n"));
    require(field->bytes.starts_with(field->name));
    require(lib::http::sent_value(*field).size() <= field->bytes.size());
  }

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(64 * 1024);
  boost::system::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(sent.data(), sent.size()), ec);
  if (ec != bhttp::error::bad_transfer_encoding && ec != bhttp::error::bad_content_length) return 0;
  const std::string_view rest = sent.substr(used);
  const std::size_t end = rest.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  const std::string header =
      lib::http::without_transfer_encoding(parser.get(), rest.substr(0, end + 4));
  require(header.ends_with("\r\n\r\n"));

  bhttp::request_parser<bhttp::string_body> again;
  again.header_limit(64 * 1024);
  again.put(boost::asio::buffer(header), ec);
  require(ec != bhttp::error::bad_transfer_encoding && ec != bhttp::error::need_more);
  if (!ec) require(again.get().count(bhttp::field::transfer_encoding) == 0 && !again.chunked());
  return 0;
}
