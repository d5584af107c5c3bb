/*
 * Compares format_response_head byte for byte with Beast's own serializer as the reference. The
 * formatter gets the response and the added lines separately, while beast_head sets those lines as
 * fields on a copy of the response and serializes that. Equal output means the lines can be
 * written without ever becoming fields.
 */
#include "lib/http/response_head.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <utility>
#include <vector>

namespace lib::http {
namespace {

namespace bhttp = boost::beast::http;
using Response = bhttp::response<bhttp::string_body>;

// What Beast's serializer writes for the header after the same lines were set as fields, in the
// order the server used to set them.
std::string beast_head(Response response, const AddedLines& added) {
  // The order counts, since new fields go to the end: Date, Connection, Content-Length, after
  // those the response already has. An empty text means no line, but a length of 0 is a real value
  // and gets one, hence the optional.
  if (!added.date.empty()) response.set(bhttp::field::date, added.date);
  if (!added.connection.empty()) response.set(bhttp::field::connection, added.connection);
  if (added.content_length) response.content_length(*added.content_length);
  bhttp::response_serializer<bhttp::string_body> serializer{response};
  std::string head;
  while (!serializer.is_header_done()) {
    boost::beast::error_code ec;
    serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      std::size_t size = 0;
      for (const auto& buffer : boost::beast::buffers_range_ref(buffers)) {
        head.append(static_cast<const char*>(buffer.data()), buffer.size());
        size += buffer.size();
      }
      // Tells the serializer how much was taken; without it the same bytes would be offered again
      // and the loop would not end. The responses have no body, so all the bytes gathered are
      // header.
      serializer.consume(size);
    });
    EXPECT_FALSE(ec);
  }
  return head;
}

struct Case {
  const char* name;
  unsigned status;
  unsigned version;
  std::string reason;  // empty: the standard one
  // Inserted as given, so names keep their case and values lose their outer blanks before the
  // formatter sees them.
  std::vector<std::pair<std::string, std::string>> fields;
  AddedLines added;
};

// The largest length is the top of the 64-bit range, 20 digits long, so a digit buffer that is too
// short would show.
TEST(ResponseHead, MatchesBeastSerializer) {
  const std::vector<Case> cases = {
      {"bare 200", 200, 11, "", {}, {}},
      {"router 404",
       404,
       11,
       "",
       {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
       {.date = "Sun, 06 Nov 1994 08:49:37 GMT", .content_length = 19}},
      {"preflight",
       200,
       11,
       "",
       {{"Access-Control-Allow-Headers", "Content-Type"},
        {"Vary", "Origin"},
        {"Access-Control-Allow-Origin", "http://localhost:4200"}},
       {.date = "Sun, 06 Nov 1994 08:49:37 GMT", .content_length = 0}},
      {"closing HTTP/1.1",
       400,
       11,
       "",
       {{"Content-Type", "text/plain"}},
       {.date = "d", .connection = "close", .content_length = 15}},
      {"HTTP/1.0 kept alive", 404, 10, "", {}, {.connection = "keep-alive", .content_length = 3}},
      {"own reason and field names", 201, 11, "Made", {{"x-lower", "v"}, {"X-Upper", "V"}}, {}},
      {"status without a reason", 299, 11, "", {{"Date", "own date"}}, {.content_length = 0}},
      {"no body allowed", 304, 11, "", {{"ETag", "\"e\""}}, {.date = "d"}},
      {"value trimmed on insertion", 200, 11, "", {{"X-Padded", "  v  "}}, {}},
      {"large length", 200, 11, "", {}, {.content_length = 18446744073709551615u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response response{static_cast<bhttp::status>(c.status), c.version};
    // Left unset otherwise, so that both sides have to find the reason from the status.
    if (!c.reason.empty()) response.reason(c.reason);
    for (const auto& [name, value] : c.fields) response.insert(name, value);
    // Old text in the buffer must not survive into the new head.
    std::string formatted = "left over from an earlier answer";
    format_response_head(response, c.added, formatted);
    EXPECT_EQ(formatted, beast_head(response, c.added));
  }
}

}  // namespace
}  // namespace lib::http
