/*
 * Maps each kind of output to a stream, a line end and a record flag for write_operator_line, and
 * separately makes outside text fit for one line by escaping control bytes.
 */
#include "lib/process/output.hpp"

#include <cstdio>

#include "lib/process/line_format.hpp"

namespace lib::process {

void print_line(std::string_view text) { write_operator_line(Stream::kStdout, text, "", "\n"); }

void print_raw(std::string_view text) { write_operator_line(Stream::kStdout, text, "", ""); }

void print_error_line(std::string_view text) {
  write_operator_line(Stream::kStderr, text, "", "\n", std::nullopt, true);
}

std::string escape_detail(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // characters; unsigned, UTF-8 text stays as it is.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      char buf[8];
      // The byte 0x1B, for example, becomes the four characters \x1b.
      std::snprintf(buf, sizeof buf, "\\x%02x", byte);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace lib::process
