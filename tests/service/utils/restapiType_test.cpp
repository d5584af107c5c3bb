/*
 * Checks how answers are encoded as JSON, written with their headers, and produced from the errors
 * that handlers return. EncodeJSON gives the bytes, WriteJSON puts them on an Answer with a
 * status, and MakeHTTPHandlerFn wraps a handler so that a returned error becomes such an answer.
 * The tests look at the committed status, header and body of the Answer, with no network involved.
 */
#include "utils/restapiType.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <string>

#include "lib/process/streams.hpp"
#include "tests/support/await.hpp"

namespace {

namespace http = boost::beast::http;
using test::Await;

TEST(EncodeJSON, CompactMembersInRecordOrderWithTrailingLineFeed) {
  struct Case {
    utils::AnswerBody body;
    std::string json;
  };
  const Case cases[] = {
      {utils::ErrorAPI{{}, "", ""}, "{\"errors\":[],\"message\":\"\",\"type\":\"\"}\n"},
      {utils::ErrorAPI{{"User", "Email"}, "m", "InvalidInput"},
       "{\"errors\":[\"User\",\"Email\"],\"message\":\"m\",\"type\":\"InvalidInput\"}\n"},
      {utils::SuccessAPI{"Success verify account", "SuccessVerify"},
       "{\"message\":\"Success verify account\",\"type\":\"SuccessVerify\"}\n"},
      {utils::ApiError{"a <b> & \"c\""}, "{\"Error\":\"a \\u003cb\\u003e \\u0026 \\\"c\\\"\"}\n"},
      {utils::SuccessAPI{"kh\xC3\xB4ng h\xE1\xBB\xA3p l\xE1\xBB\x87", "\xFF"},
       "{\"message\":\"kh\xC3\xB4ng h\xE1\xBB\xA3p l\xE1\xBB\x87\",\"type\":\"\\ufffd\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(utils::EncodeJSON(c.body), c.json);
}

TEST(WriteJSON, SetsTheTwoHeadersOverEarlierValuesAndCommitsTheStatus) {
  lib::http::Answer w;
  // Both headers are given other values first, to show that the write replaces them instead of
  // adding a second value.
  w.header().set(http::field::access_control_allow_origin, "http://localhost:4200");
  w.header().set(http::field::content_type, "text/plain");
  ASSERT_TRUE(utils::WriteJSON(w, 400, utils::ErrorAPI{{"x"}, "y", "z"}));
  EXPECT_EQ(w.status(), 400);
  // The header is read as it was committed with the status, not from the one a handler may still
  // edit.
  EXPECT_EQ(w.committed_header()[http::field::content_type], "application/json");
  EXPECT_EQ(w.committed_header()[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(w.body(), "{\"errors\":[\"x\"],\"message\":\"y\",\"type\":\"z\"}\n");
}

lib::http::Request Post() {
  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  lib::http::Request r{http::verb::post, "/", 11};
  return r;
}

TEST(MakeHTTPHandlerFn, AReturnedErrorBecomesThe500Answer) {
  const auto handler = utils::MakeHTTPHandlerFn(
      [](lib::http::Answer&, const lib::http::Request&) -> boost::asio::awaitable<lib::Status> {
        co_return lib::Error{"boom"};
      });
  const lib::http::Request r = Post();
  lib::http::Answer w;
  // The wrapped handler takes the request first and the answer second, the reverse of the function
  // passed to it.
  Await(handler(r, w));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.committed_header()[http::field::content_type], "application/json");
  EXPECT_EQ(w.committed_header()[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(w.body(), "{\"Error\":\"boom\"}\n");
}

// Once a status is committed it cannot be changed, so the later error keeps 400. Its body still
// goes out after the first, and the attempt to set 500 leaves a warning.
TEST(MakeHTTPHandlerFn, AnErrorAfterAWrittenAnswerKeepsItsStatusAndAppendsTheBody) {
  const auto handler = utils::MakeHTTPHandlerFn(
      [](lib::http::Answer& w, const lib::http::Request&) -> boost::asio::awaitable<lib::Status> {
        (void)utils::WriteJSON(w, 400, utils::SuccessAPI{"a", "b"});
        co_return lib::Error{"late"};
      });
  const lib::http::Request r = Post();
  lib::http::Answer w;
  testing::internal::CaptureStderr();
  Await(handler(r, w));
  // Pending output is flushed before the capture is read, or the warning could arrive too late to
  // be seen.
  lib::process::flush_output(std::chrono::seconds(5));
  const std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"message\":\"a\",\"type\":\"b\"}\n{\"Error\":\"late\"}\n");
  EXPECT_NE(warning.find("status 500 ignored"), std::string::npos) << warning;
}

TEST(MakeHTTPHandlerFn, NothingWrittenAndNoErrorLeavesTheAnswerOpen) {
  const auto handler = utils::MakeHTTPHandlerFn(
      [](lib::http::Answer&, const lib::http::Request&) -> boost::asio::awaitable<lib::Status> {
        co_return lib::Status{};
      });
  const lib::http::Request r = Post();
  lib::http::Answer w;
  Await(handler(r, w));
  // The status reads 200 even though nothing was written, so committed() is what tells an open
  // answer from a sent one.
  EXPECT_FALSE(w.committed());
  EXPECT_EQ(w.status(), 200);
  EXPECT_TRUE(w.body().empty());
}

}  // namespace
