/*
 * Checks how a handler's answer turns into what is sent: which statuses carry a body, which lines
 * the server adds, and how head and body are laid out in buffers. The tables build a request with
 * RequestOf and an answer with AnswerOf, then read the Outgoing that make_response returns. It
 * keeps the server's own lines in `added`, apart from the response fields, unless the handler set
 * a Content-Length or Connection itself, in which case the fields are updated and `added` stays
 * empty. The last test passes the finished Outgoing on to format_answer.
 */
#include "lib/http/answer_framing.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace lib::http {
namespace {

namespace bhttp = boost::beast::http;
using Fields = std::vector<std::pair<bhttp::field, std::string>>;

// Versions are written as Beast has them, 11 for HTTP/1.1 and 10 for HTTP/1.0. As `set` replaces,
// a name listed twice would keep its last value only.
Request RequestOf(unsigned version, const Fields& fields = {}) {
  Request request{bhttp::verb::get, "/", version};
  for (const auto& [name, value] : fields) request.set(name, value);
  return request;
}

// A handler's answer: its status, the fields it set and the body it wrote.
Answer AnswerOf(int status, const Fields& fields, std::string_view body) {
  Answer answer;
  for (const auto& [name, value] : fields) answer.header().set(name, value);
  answer.write_status(status);
  // Has to succeed for 204 and 304 as well, whose cases write "hello" and then expect to find no
  // body in the response.
  EXPECT_TRUE(answer.write(body).ok());
  return answer;
}

// A Date value in the form of HTTP ("Sun, 06 Nov 1994 08:49:37 GMT").
bool IsHttpDate(std::string_view text) {
  // Built once, on the first call. The match must cover the whole text, so an empty string fails,
  // which is how the tests tell that no Date was added. It judges the shape alone: "Mon, 99 Abc
  // 0000 99:99:99 GMT" would pass.
  static const std::regex form(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
  return std::regex_match(text.begin(), text.end(), form);
}

TEST(AnswerFraming, TheDateIsInTheFormOfHttp) {
  EXPECT_TRUE(IsHttpDate(http_date())) << http_date();
}

// The table sits on the limits: 199 and 200 on either side of the lower bound, and 205 next to 204
// to show that the exception is a single status and not a range.
TEST(AnswerFraming, OnlyAnswersOfTwoHundredOnwardsBut204And304CarryABody) {
  const struct {
    unsigned status;
    bool allowed;
  } cases[] = {{100, false}, {199, false}, {200, true}, {204, false},
               {205, true},  {304, false}, {404, true}, {500, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(body_allowed(c.status), c.allowed);
  }
}

// A Date from the handler is not a framing field: it stops the server's Date line, but the length
// is still added beside it.
TEST(AnswerFraming, AnswersWithoutFramingFieldsGetTheServersLinesAdded) {
  const struct {
    std::string name;
    Request request;
    bool closing;
    Fields fields;  // set by the handler
    int status;
    // Decides with the version whether a Connection line is needed, as only a departure from the
    // version's default is stated: 1.1 stays open unless told "close", 1.0 closes unless told
    // "keep-alive".
    bool keep_alive;
    std::string connection;  // the added line's value; "": none
    bool dated;              // the server adds the Date line
    // Nothing where the status allows no body, which differs from a length of 0. Elsewhere it is
    // 5, the size of "hello".
    std::optional<std::size_t> content_length;
  } cases[] = {
      {"1.1, kept alive", RequestOf(11), false, {}, 200, true, "", true, 5},
      {"1.1, the server closing", RequestOf(11), true, {}, 200, false, "close", true, 5},
      {"1.1, the client closing",
       RequestOf(11, {{bhttp::field::connection, "close"}}),
       false,
       {},
       200,
       false,
       "close",
       true,
       5},
      {"1.0, kept alive",
       RequestOf(10, {{bhttp::field::connection, "keep-alive"}}),
       false,
       {},
       200,
       true,
       "keep-alive",
       true,
       5},
      {"1.0, closed", RequestOf(10), false, {}, 200, false, "", true, 5},
      {"the handler's own Date",
       RequestOf(11),
       false,
       {{bhttp::field::date, "Sun, 06 Nov 1994 08:49:37 GMT"}},
       200,
       true,
       "",
       false,
       5},
      {"204 drops its body", RequestOf(11), false, {}, 204, true, "", true, std::nullopt},
      {"304 drops its body", RequestOf(11), false, {}, 304, true, "", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = AnswerOf(c.status, c.fields, "hello");
    const Outgoing out = make_response(c.request, answer, c.closing);
    EXPECT_EQ(out.response.result_int(), static_cast<unsigned>(c.status));
    EXPECT_EQ(out.response.version(), c.request.version());
    EXPECT_EQ(out.keep_alive, c.keep_alive);
    EXPECT_EQ(out.added.connection, c.connection);
    EXPECT_EQ(IsHttpDate(out.added.date), c.dated) << out.added.date;
    EXPECT_EQ(out.added.content_length, c.content_length);
    EXPECT_EQ(out.response.body(), c.content_length ? "hello" : "");
    // The handler's fields stand as it set them, and no other.
    EXPECT_EQ(std::distance(out.response.begin(), out.response.end()),
              static_cast<std::ptrdiff_t>(c.fields.size()));
  }
}

// One Content-Length or Connection from the handler is enough to move all the server's lines into
// the response fields. The body's real size wins over the handler's claim, so "99" becomes "5".
TEST(AnswerFraming, AnswersWithAFramingFieldHaveTheirFieldsUpdatedInstead) {
  const struct {
    std::string name;
    Request request;
    Fields fields;
    bool keep_alive;
    std::string connection;  // the field's value afterwards
  } cases[] = {
      {"a wrong Content-Length", RequestOf(11), {{bhttp::field::content_length, "99"}}, true, ""},
      {"the handler closing", RequestOf(11), {{bhttp::field::connection, "close"}}, false, "close"},
      {"the handler keeping 1.0 alive",
       RequestOf(10, {{bhttp::field::connection, "keep-alive"}}),
       {{bhttp::field::connection, "keep-alive"}},
       true,
       "keep-alive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = AnswerOf(200, c.fields, "hello");
    const Outgoing out = make_response(c.request, answer, false);
    EXPECT_EQ(out.keep_alive, c.keep_alive);
    EXPECT_EQ(out.added.date, "");
    EXPECT_EQ(out.added.connection, "");
    EXPECT_EQ(out.added.content_length, std::nullopt);
    // Looking up an absent field gives an empty string, so a missing Date fails here, and the
    // expected "" for Connection stands for no such field.
    EXPECT_TRUE(IsHttpDate(out.response[bhttp::field::date]));
    EXPECT_EQ(out.response[bhttp::field::content_length], "5");
    EXPECT_EQ(out.response[bhttp::field::connection], c.connection);
  }
}

// The limit is inclusive: a body of exactly kInlineBody bytes is copied behind the head, and one
// byte more makes it the separate tail.
TEST(AnswerFraming, ASmallBodyFollowsTheHeadInOneBufferAndALargeOneIsLeftApart) {
  const std::string small(kInlineBody, 's');
  const std::string large(kInlineBody + 1, 'l');
  const struct {
    std::string name;
    std::string body;
    // Leaves out the body in both forms, whatever its size, while the head still gives the length
    // a GET would get.
    bool header_only;
    bool inline_body;
    bool tail;
  } cases[] = {
      {"small", small, false, true, false},
      {"large", large, false, false, true},
      {"small, to a HEAD request", small, true, false, false},
      {"large, to a HEAD request", large, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = AnswerOf(200, {}, c.body);
    const Outgoing out = make_response(RequestOf(11), answer, false);
    // Filled beforehand to show that the buffer is overwritten and not appended to.
    std::string head = "left from the answer before";
    // For a large body the tail is a view into the body that `out` owns, so `out` has to live as
    // long as the tail is in use.
    const std::string_view tail = format_answer(out, c.header_only, head);
    std::string expected_head;
    format_response_head(out.response, out.added, expected_head);
    EXPECT_EQ(head, c.inline_body ? expected_head + c.body : expected_head);
    EXPECT_EQ(tail, c.tail ? std::string_view(c.body) : std::string_view());
    // A large body is not copied.
    if (c.tail) {
      EXPECT_EQ(tail.data(), out.response.body().data());
    }
  }
}

}  // namespace
}  // namespace lib::http
