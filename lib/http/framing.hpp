// Request framing as strict as the common servers read it, beyond what the parser enforces: a
// repeated Host field, an HTTP/1.1 request without one, and on HTTP/1.1 any Transfer-Encoding
// other than one field "chunked" are refused; on HTTP/1.0 the field frames nothing and is
// dropped. A smuggled or ambiguous request is thus refused before its body is read.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace lib::http {

enum class FramingFault {
  kRepeatedHost = 1,
  kUnsupportedTransferEncoding,
  kMissingHost,
};

const boost::system::error_category& framing_category();
boost::system::error_code make_error_code(FramingFault fault);

// The Transfer-Encoding fields of an HTTP/1.1 request are acceptable when there are none, or
// one whose value is "chunked" in any case.
bool transfer_encoding_accepted(std::size_t fields, std::string_view first_value);

// The fault of a request whose header is complete, by the checks in the order the common
// servers make them: two or more Host fields; on HTTP/1.1, unacceptable Transfer-Encoding
// fields; on HTTP/1.1, no Host field. Nothing when the framing is sound.
std::optional<FramingFault> framing_fault(const boost::beast::http::request_header<>& header);

// One field of a header as the client sent it, at the front of the bytes that follow the start
// line or an earlier field.
struct SentField {
  std::string_view name;
  std::string_view bytes;  // the field's line and its folded continuation lines, line ends too
};

// The field that begins `text`; nothing when `text` begins with the empty line that ends the
// header, or does not hold the whole field yet (a field is whole once the first byte after its
// line shows that no folded line follows).
std::optional<SentField> sent_field(std::string_view text);

// The field's value as the parser reads it: each line's content without its surrounding blanks,
// the non-empty ones joined by single spaces.
std::string sent_value(const SentField& field);

// The header of an HTTP/1.0 request without its Transfer-Encoding fields, for a new parser to
// read: the start line and the fields of `parsed`, what a parser read before it stopped at a
// field, then the fields of `rest`, the bytes sent from that field on up to and including the
// empty line that ends the header.
std::string without_transfer_encoding(const boost::beast::http::request_header<>& parsed,
                                      std::string_view rest);

}  // namespace lib::http

template <>
struct boost::system::is_error_code_enum<lib::http::FramingFault> : std::true_type {};
