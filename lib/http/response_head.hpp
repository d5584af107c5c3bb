// The start line and header block of a response, formatted into one buffer the way Beast's
// serializer writes them, with the lines the server adds itself (Date, Connection,
// Content-Length) written after the response's own fields, where Beast's field updates would
// have appended them. Formatting into one reused buffer costs no allocation per answer and lets
// the answer go out in one write.
#pragma once

#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lib::http {

struct AddedLines {
  std::string_view date;                      // a Date line with this value, unless empty
  std::string_view connection;                // a Connection line with this value, unless empty
  std::optional<std::size_t> content_length;  // a Content-Length line with this value
};

// Replaces the contents of `out` with the head of `header` and the added lines, ending with the
// empty line that ends the header block.
void format_response_head(const boost::beast::http::response_header<>& header,
                          const AddedLines& added, std::string& out);

}  // namespace lib::http
