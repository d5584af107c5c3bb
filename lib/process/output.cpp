/*
 * Hands text to the process's stream writers, each call as one queued entry. Escaping is separate:
 * the print functions write what they get, so callers pass outside text through `escape_detail`
 * first.
 */
#include "lib/process/output.hpp"

#include <cstdio>
#include <utility>

#include "lib/process/streams.hpp"

namespace lib::process {

namespace {

void write_line(LineWriter& stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  stream.write(std::move(line));
}

}  // namespace

void print_line(std::string_view text) { write_line(standard_output(), text); }

void print_raw(std::string_view text) { standard_output().write(std::string(text)); }

void print_error_line(std::string_view text) { write_line(standard_error(), text); }

std::string escape_detail(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // unsigned, UTF-8 text passes unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      // An escape byte becomes the four characters \x1b.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", byte);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace lib::process
