/*
 * Builds a response head by appending to the caller's string: status line, the header's own fields
 * in their order, the added lines, then the empty line. The two sets of lines are not compared, so
 * a name present in both is written twice.
 */
#include "lib/http/response_head.hpp"

#include <charconv>

namespace lib::http {

namespace {

void append_line(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

void format_response_head(const boost::beast::http::response_header<>& header,
                          const AddedLines& added, std::string& out) {
  out.clear();
  // "HTTP/X.Y ### <reason>\r\n", digit by digit as Beast writes it.
  const unsigned version = header.version();
  const unsigned status = header.result_int();
  // Each expression yields one digit, which holds for versions below 100 and statuses below 1000:
  // version 11 gives "1.1", status 404 gives '4', '0', '4'.
  const char start[] = {'H',
                        'T',
                        'T',
                        'P',
                        '/',
                        static_cast<char>('0' + version / 10),
                        '.',
                        static_cast<char>('0' + version % 10),
                        ' ',
                        static_cast<char>('0' + status / 100),
                        static_cast<char>('0' + (status / 10) % 10),
                        static_cast<char>('0' + status % 10),
                        ' '};
  // The array has no terminating null, so its length is passed.
  out.append(start, sizeof start);
  out.append(header.reason());
  out.append("\r\n");
  for (const auto& field : header) append_line(out, field.name_string(), field.value());
  if (!added.date.empty()) append_line(out, "Date", added.date);
  if (!added.connection.empty()) append_line(out, "Connection", added.connection);
  // Tests presence, not value: a length of 0 still gets its line.
  if (added.content_length) {
    // A 64-bit size has at most 20 digits, so the conversion cannot run out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *added.content_length).ptr;
    append_line(out, "Content-Length", std::string_view(digits, end - digits));
  }
  out.append("\r\n");
}

}  // namespace lib::http
