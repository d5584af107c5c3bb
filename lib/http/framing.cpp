/*
 * Checks the Host and Transfer-Encoding fields of a parsed header and reports a fault as a Boost
 * error code. For HTTP/1.0 it can also rebuild a header without Transfer-Encoding, joining the
 * fields already parsed with raw bytes still to be read. The raw side is cut into fields by
 * sent_field, which keeps folded lines attached to the field they continue.
 */
#include "lib/http/framing.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

namespace lib::http {

namespace {

namespace bhttp = boost::beast::http;

class FramingCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http.framing"; }
  std::string message(int value) const override {
    switch (static_cast<FramingFault>(value)) {
      case FramingFault::kRepeatedHost:
        return "too many Host headers";
      case FramingFault::kUnsupportedTransferEncoding:
        return "unsupported transfer encoding";
      case FramingFault::kMissingHost:
        return "missing required Host header";
    }
    return "unknown framing fault";
  }
};

std::string_view trim_blanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// Error codes compare their categories by address, so every code must refer to this one static
// object.
const boost::system::error_category& framing_category() {
  static const FramingCategory category;
  return category;
}

boost::system::error_code make_error_code(FramingFault fault) {
  return {static_cast<int>(fault), framing_category()};
}

bool transfer_encoding_accepted(std::size_t fields, std::string_view first_value) {
  return fields == 0 || (fields == 1 && boost::beast::iequals(first_value, "chunked"));
}

std::optional<FramingFault> framing_fault(const bhttp::request_header<>& header) {
  std::size_t hosts = 0;
  std::size_t codings = 0;
  std::string_view coding;
  for (const auto& field : header) {
    // A field is counted even when its value is empty; for Transfer-Encoding only the first value
    // is kept, as a second field is refused whatever it holds.
    if (field.name() == bhttp::field::host) {
      ++hosts;
    } else if (field.name() == bhttp::field::transfer_encoding && codings++ == 0) {
      coding = field.value();
    }
  }
  if (hosts > 1) return FramingFault::kRepeatedHost;
  // HTTP/1.0 requests leave here: they may omit Host, and their Transfer-Encoding is not judged.
  if (header.version() < 11) return std::nullopt;
  if (!transfer_encoding_accepted(codings, coding)) {
    return FramingFault::kUnsupportedTransferEncoding;
  }
  if (hosts == 0) return FramingFault::kMissingHost;
  return std::nullopt;
}

std::optional<SentField> sent_field(std::string_view text) {
  if (text.starts_with("\r\n")) return std::nullopt;
  std::size_t end = 0;
  do {
    const std::size_t line_end = text.find("\r\n", end);
    // The byte after the line end must be present, since only it tells whether a folded line
    // follows.
    if (line_end == std::string_view::npos || line_end + 2 >= text.size()) return std::nullopt;
    // For "A: 1\r\n b\r\nC", end is first 6, where a blank continues the field, then 10, where "C"
    // stops the loop; the field is the first 10 bytes.
    end = line_end + 2;
  } while (text[end] == ' ' || text[end] == '\t');
  const std::string_view first_line = text.substr(0, text.find("\r\n"));
  return SentField{first_line.substr(0, first_line.find(':')), text.substr(0, end)};
}

// Drops the name and colon, then joins the trimmed lines: "A: 1\r\n b\r\n" gives "1 b". Blank
// lines add no extra space.
std::string sent_value(const SentField& field) {
  std::string value;
  std::string_view lines = field.bytes.substr(field.name.size());
  if (lines.starts_with(':')) lines.remove_prefix(1);
  while (!lines.empty()) {
    const std::size_t line_end = lines.find("\r\n");
    const std::string_view content = trim_blanks(lines.substr(0, line_end));
    if (!content.empty()) {
      if (!value.empty()) value += ' ';
      value.append(content);
    }
    if (line_end == std::string_view::npos) break;
    lines.remove_prefix(line_end + 2);
  }
  return value;
}

std::string without_transfer_encoding(const bhttp::request_header<>& parsed,
                                      std::string_view rest) {
  const unsigned version = parsed.version();
  std::string header;
  header.append(parsed.method_string());
  header += ' ';
  header.append(parsed.target());
  header += " HTTP/";
  // Beast holds the version as major times ten plus minor, so 10 is written as "1.0".
  header += static_cast<char>('0' + version / 10);
  header += '.';
  header += static_cast<char>('0' + version % 10);
  header += "\r\n";
  for (const auto& field : parsed) {
    if (field.name() == bhttp::field::transfer_encoding) continue;
    header.append(field.name_string());
    header += ": ";
    header.append(field.value());
    header += "\r\n";
  }
  // Each kept field is copied byte for byte, folds included. A dropped field is still removed from
  // rest, so its continuation lines go with it and cannot attach to the field before.
  while (const std::optional<SentField> field = sent_field(rest)) {
    if (!boost::beast::iequals(field->name, "Transfer-Encoding")) header.append(field->bytes);
    rest.remove_prefix(field->bytes.size());
  }
  header += "\r\n";
  return header;
}

}  // namespace lib::http
