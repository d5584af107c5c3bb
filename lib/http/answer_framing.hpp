// How the server frames a handler's answer: its Date, Connection and Content-Length, whether
// the connection stays open after it, whether it may carry a body, and the answer laid out in
// the connection's head buffer for one write. Every answer passes through here, so the functions
// stay inline for the connection loop.
#pragma once

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "lib/http/answer.hpp"
#include "lib/http/response_head.hpp"

namespace lib::http {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// The "Date" header value, formatted once per second and thread.
inline const std::string& http_date() {
  thread_local std::time_t formatted_second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != formatted_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    text.assign(buffer, n);
    formatted_second = now;
  }
  return text;
}

// 1xx, 204 and 304 answers carry no body.
inline bool body_allowed(unsigned status) {
  return status >= 200 && status != 204 && status != 304;
}

// The fields of a handler's header that the server decides on itself.
struct FramingFields {
  bool date = false;
  bool other = false;  // Connection, Content-Length or Transfer-Encoding
};

inline FramingFields framing_fields(const boost::beast::http::fields& header) {
  namespace bhttp = boost::beast::http;
  FramingFields found;
  for (const auto& field : header) {
    switch (field.name()) {
      case bhttp::field::date:
        found.date = true;
        break;
      case bhttp::field::connection:
      case bhttp::field::content_length:
      case bhttp::field::transfer_encoding:
        found.other = true;
        break;
      default:
        break;
    }
  }
  return found;
}

// An answer ready to be written: the response, the lines the server adds to its head, and
// whether the connection stays open after it.
struct Outgoing {
  Response response;
  AddedLines added;
  bool keep_alive = false;
};

// The handler's answer with the server's Date (unless the handler set one), Connection and
// Content-Length. When the handler set none of the fields the server decides on, these are added
// as lines of the head, in the order Beast's field updates would append them; otherwise the
// fields themselves are updated as Beast does it. The answer's header and body move into the
// response; `closing` keeps the connection from staying open. Always inlined: the connection
// loop calls it once per answer, as it did when this was a part of the loop.
[[gnu::always_inline]] inline Outgoing make_response(const Request& request, Answer& answer,
                                                     bool closing) {
  namespace bhttp = boost::beast::http;
  const auto status = static_cast<unsigned>(answer.status());
  Outgoing out{Response{std::piecewise_construct, std::make_tuple(answer.release_body()),
                        std::make_tuple(answer.release_header())}};
  Response& response = out.response;
  response.result(status);
  response.version(request.version());
  const FramingFields found = framing_fields(response.base());
  const bool handler_closes =
      found.other && bhttp::token_list{response[bhttp::field::connection]}.exists("close");
  out.keep_alive = request.keep_alive() && !handler_closes && !closing;
  const bool with_body = body_allowed(status);
  if (!with_body) response.body().clear();
  if (found.other) {
    if (!found.date) response.set(bhttp::field::date, http_date());
    response.keep_alive(out.keep_alive);
    if (with_body) response.content_length(response.body().size());
    return out;
  }
  if (!found.date) out.added.date = http_date();
  if (response.version() < 11) {
    if (out.keep_alive) out.added.connection = "keep-alive";
  } else if (!out.keep_alive) {
    out.added.connection = "close";
  }
  if (with_body) out.added.content_length = response.body().size();
  return out;
}

// Bodies up to this size are copied behind the head, so that the answer is one buffer.
inline constexpr std::size_t kInlineBody = 4 * 1024;

// Replaces the contents of `head` with the head of the answer, followed by the body when it is
// small; a larger body is returned, to be written after the head. The answer to a HEAD request
// (`header_only`) goes without its body.
inline std::string_view format_answer(const Outgoing& out, bool header_only, std::string& head) {
  format_response_head(out.response, out.added, head);
  const std::string_view body = header_only ? std::string_view() : out.response.body();
  if (body.size() > kInlineBody) return body;
  head.append(body);
  return {};
}

}  // namespace lib::http
