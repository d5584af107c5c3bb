#include "lib/http/access_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/clock.hpp"
#include "lib/core/utf8.hpp"
#include "lib/json/json.hpp"
#include "tests/support/await.hpp"
#include "tests/support/scripted_answer.hpp"

namespace lib::http {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kIdHeader = "X-Request-Id";

// Takes route 1 for "/a"; answers as the request scripts it and echoes the request's body.
// "/fault" throws.
boost::asio::awaitable<void> echo(const Request& r, Answer& w) {
  // Thrown inside the coroutine, so it surfaces where the coroutine is awaited and not at the
  // call.
  if (r.target() == "/fault") throw std::runtime_error("fault");
  if (r.target() == "/a") w.set_route(1);
  co_await test::ScriptedAnswer(r, w);
  (void)w.write(r.body());
}

Request make_request(std::string_view method, std::string_view target,
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     std::string body = "") {
  Request request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  // insert adds a field even if the name is already there, which the case with two ID headers
  // needs; set would keep only the last.
  for (const auto& [name, value] : headers) request.insert(name, value);
  request.body() = std::move(body);
  return request;
}

Answer send(const Handler& chain, const Request& request) {
  Answer answer;
  // The coroutine works on references to the request and to this local answer, so it has to finish
  // before the function returns.
  test::Await(chain(request, answer));
  return answer;
}

// A record's members by key, each as its text (numbers as written).
std::map<std::string, std::string> members(const std::string& record) {
  const Result<json::Value> parsed = json::parse_whole(record);
  // Not fatal in a function that returns a value. A record that does not parse yields an empty
  // map, and the comparisons in the caller then fail on empty texts.
  EXPECT_TRUE(parsed) << record;
  std::map<std::string, std::string> out;
  if (!parsed) return out;
  EXPECT_EQ(parsed->kind, json::Value::Kind::object);
  for (const json::Member& member : parsed->members) out[member.key] = member.value.text;
  return out;
}

class AccessLogTest : public ::testing::Test {
 protected:
  Handler chain(std::string request_id_header) {
    // The callback that stores records captures the fixture, so the handler must not be used after
    // the test has ended. The client is a fixed address and the route text depends on the number
    // that echo sets, so a test can predict both.
    return with_access_log(
        AccessLogOptions{
            .write_record = [this](std::string_view line) { records_.emplace_back(line); },
            .request_id_header = std::move(request_id_header),
            .client = [](const Request&, Answer&) { return boost::asio::ip::make_address("::1"); },
            .route = [](const Request&, const Answer& w) -> std::string_view {
              return w.route() == 1 ? "/a" : "none";
            },
        },
        echo);
  }

  // The members of the one record written since the last call.
  std::map<std::string, std::string> last_record() {
    // Exactly one: a second record for the same request would be a failure too. The check is not
    // fatal, so the empty case is handled separately before back() is called.
    EXPECT_EQ(records_.size(), 1u);
    if (records_.empty()) return {};
    std::map<std::string, std::string> last = members(records_.back());
    records_.clear();
    return last;
  }

  std::vector<std::string> records_;
};

TEST(AccessRecord, WritesEveryFieldInOrderAsJson) {
  const auto epoch = std::chrono::system_clock::time_point{};
  AccessRecord record{
      .time = epoch + 1'700'000'000s + 120ms + 999us,
      .request_id = "abc-1",
      .client = boost::asio::ip::make_address("::1"),
      .method = "POST",
      .route = "/account/register",
      .status = 201,
      .duration = 20'001'234'567ns,
      .bytes_in = 120,
      .bytes_out = 0,
  };
  EXPECT_EQ(format_access_record(record),
            R"({"time":"2023-11-14T22:13:20.120Z","level":"info","request_id":"abc-1",)"
            R"("client":"::1",)"
            R"("method":"POST","route":"/account/register","status":201,)"
            R"("duration_ms":20001.234,"bytes_in":120,"bytes_out":0})");

  // Texts that came from a request cannot end the line or the object.
  record.method = "A\"}\n<";
  record.client = boost::asio::ip::make_address("127.0.0.2");
  const std::string escaped = format_access_record(record);
  EXPECT_THAT(escaped, testing::HasSubstr(R"("client":"127.0.0.2","method":"A\"}\n\u003c",)"));
  EXPECT_EQ(members(escaped)["method"], "A\"}\n<");

  const struct {
    std::chrono::steady_clock::duration duration;
    const char* text;
  } durations[] = {{0ns, "0.000"},
                   {999ns, "0.000"},
                   {1us, "0.001"},
                   {999'999ns, "0.999"},
                   {12ms + 30us, "12.030"}};
  for (const auto& d : durations) {
    record.duration = d.duration;
    EXPECT_EQ(members(format_access_record(record))["duration_ms"], d.text);
  }
}

AccessRecord sample_record() {
  return AccessRecord{
      .time = std::chrono::system_clock::time_point{},
      .request_id = "id",
      .client = boost::asio::ip::make_address("127.0.0.1"),
      .method = "GET",
      .route = "/a",
  };
}

TEST(AccessRecord, AMethodLongerThan32BytesIsWrittenAsItsFirst32AndDots) {
  const std::string longest(32, 'A');
  const std::string split = std::string(31, 'A') + "\xC3\xA9";  // the cut splits the last letter
  const struct {
    std::string method;
    std::string written;
  } cases[] = {
      {"GET", "GET"},
      {longest, longest},
      {longest + "B", longest + "..."},
      {std::string(10 * 1024, 'M'), std::string(32, 'M') + "..."},
      {split, std::string(31, 'A') + "\uFFFD..."},
  };
  AccessRecord record = sample_record();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method.size());
    record.method = c.method;
    const std::string line = format_access_record(record);
    EXPECT_EQ(members(line)["method"], c.written);
    EXPECT_EQ(utf8::sanitize(line), line);
  }
}

TEST(AccessRecord, TheRequestIdIsWrittenWhole) {
  // The answer's header carries the same ID; a cut one would no longer match it.
  const std::string longest(128, 'i');
  AccessRecord record = sample_record();
  record.request_id = longest;
  EXPECT_EQ(members(format_access_record(record))["request_id"], longest);
}

// Whatever bytes a text holds, the record is one line of valid UTF-8 and JSON that gives the text
// back, each invalid byte read as U+FFFD.
TEST(AccessRecord, EveryTextStaysOneLineOfValidJson) {
  std::string every_byte;
  for (int byte = 0; byte < 256; ++byte) every_byte.push_back(static_cast<char>(byte));
  const std::string texts[] = {
      every_byte,
      std::string("a\0b", 3),
      "\xC3",                      // a sequence cut short
      "\xC0\xAF",                  // an overlong "/"
      "\xED\xA0\x80",              // a surrogate
      "\xF4\x90\x80\x80",          // above U+10FFFF
      "\xE2\x80\xA8\xE2\x80\xA9",  // the line and paragraph separators
      "\x1B[31m\r\n\x7F",
  };
  AccessRecord record = sample_record();
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    record.request_id = text;
    record.route = text;
    const std::string method = text.substr(0, 32);
    record.method = method;
    const std::string line = format_access_record(record);
    EXPECT_EQ(utf8::sanitize(line), line);
    EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](unsigned char c) { return c < 0x20; }));
    std::map<std::string, std::string> read = members(line);
    EXPECT_EQ(read["request_id"], utf8::sanitize(text));
    EXPECT_EQ(read["route"], utf8::sanitize(text));
    EXPECT_EQ(read["method"], utf8::sanitize(method));
  }
}

TEST_F(AccessLogTest, AnAcceptableIdIsTakenAnyOtherReplacedAndTheAnswerCarriesIt) {
  // The longest ID that is taken. The cases below try it as it is and with one character more, and
  // then an empty ID and IDs with a blank, a slash, a plus sign or a non-ASCII letter. Two ID
  // headers are refused even though each would be acceptable alone.
  const std::string longest(128, 'a');
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    bool taken;
  } cases[] = {
      {{{"X-Request-Id", "abc-DEF_1.2"}}, true},
      {{{"x-request-id", "0"}}, true},
      {{{"X-Request-Id", longest}}, true},
      {{{"X-Request-Id", longest + "a"}}, false},
      {{{"X-Request-Id", ""}}, false},
      {{{"X-Request-Id", "a b"}}, false},
      {{{"X-Request-Id", "a/b"}}, false},
      {{{"X-Request-Id", "a+b"}}, false},
      {{{"X-Request-Id", "caf\xC3\xA9"}}, false},
      {{{"X-Request-Id", "one"}, {"X-Request-Id", "two"}}, false},
      {{{"X-Correlation-Id", "abc"}}, false},
      {{}, false},
  };
  const Handler logged = chain(std::string(kIdHeader));
  std::string previous_fresh;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "no header" : c.headers[0].second);
    const Answer answer = send(logged, make_request("GET", "/a", c.headers));
    const std::string id = last_record()["request_id"];
    const auto echoed = answer.committed_header().find(kIdHeader);
    // Fatal, because the next line dereferences the iterator.
    ASSERT_NE(echoed, answer.committed_header().end());
    EXPECT_EQ(echoed->value(), id);
    // The ID must not appear twice in the answer, as it would if it were added next to an existing
    // field.
    EXPECT_EQ(answer.committed_header().count(kIdHeader), 1u);
    if (c.taken) {
      EXPECT_EQ(id, c.headers[0].second);
    } else {
      EXPECT_THAT(id, testing::MatchesRegex("[0-9a-f]{32}"));
      // Compares with the ID generated before it, so a constant that merely looks random would
      // fail.
      EXPECT_NE(id, previous_fresh);
      previous_fresh = id;
    }
  }
}

TEST_F(AccessLogTest, WithoutAnIdHeaderEveryIdIsFreshAndAnswersDoNotChange) {
  const Request request = make_request("GET", "/a", {{"X-Request-Id", "abc"}});
  // The same request sent to the handler without the wrapper, as the yardstick for the answer that
  // has passed through it.
  const Answer bare = send(echo, request);
  const Answer logged = send(chain(""), request);
  // The request does carry an acceptable ID, but with no header name configured it is not read.
  EXPECT_THAT(last_record()["request_id"], testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(logged.status(), bare.status());
  EXPECT_EQ(logged.body(), bare.body());
  // The number of fields must match, so the wrapper adds none under any name.
  EXPECT_EQ(std::distance(logged.committed_header().begin(), logged.committed_header().end()),
            std::distance(bare.committed_header().begin(), bare.committed_header().end()));
  EXPECT_EQ(logged.committed_header().count(kIdHeader), 0u);
}

TEST_F(AccessLogTest, ARecordNamesTheAnswerTheClientTheSizesAndTheTimes) {
  const Handler logged = chain("");
  const std::string before = clock::utc_millis(std::chrono::system_clock::now());
  send(logged, make_request("POST", "/a", {{"X-Status", "201"}, {"X-Wait", "30"}}, "hello"));
  const std::string after = clock::utc_millis(std::chrono::system_clock::now());
  auto record = last_record();
  EXPECT_EQ(record.size(), 10u);
  EXPECT_EQ(record["level"], "info");
  EXPECT_EQ(record["client"], "::1");
  EXPECT_EQ(record["method"], "POST");
  EXPECT_EQ(record["route"], "/a");
  EXPECT_EQ(record["status"], "201");
  EXPECT_EQ(record["bytes_in"], "5");
  EXPECT_EQ(record["bytes_out"], "5");
  EXPECT_GE(std::stod(record["duration_ms"]), 30.0);
  EXPECT_LT(std::stod(record["duration_ms"]), 10'000.0);
  // The time the request arrived, in a format whose texts sort as their times do.
  EXPECT_GE(record["time"], before);
  EXPECT_LE(record["time"], after);

  send(logged, make_request("DELETE", "/elsewhere", {{"X-Status", "404"}}));
  record = last_record();
  EXPECT_EQ(record["route"], "none");
  EXPECT_EQ(record["status"], "404");
  EXPECT_EQ(record["bytes_in"], "0");
}

TEST_F(AccessLogTest, ARequestWhoseHandlingThrowsHasNoRecord) {
  // The exception passes through the wrapper to the caller unchanged.
  EXPECT_THROW(send(chain(""), make_request("GET", "/fault")), std::runtime_error);
  EXPECT_TRUE(records_.empty());
}

TEST(AccessLog, NothingAskedForLeavesTheChainAsItIs) {
  const Handler next = echo;
  // Compares the type of the stored callable. A wrapper would put a type of its own there, so
  // equality shows that the handler came back unwrapped.
  EXPECT_EQ(with_access_log({}, next).target_type(), next.target_type());

  // An ID header alone: the answer carries the ID, no record is written, and neither the
  // client nor the route is asked for.
  const Handler echoing = with_access_log({.request_id_header = "Request-Id"}, next);
  const Answer answer = send(echoing, make_request("GET", "/a", {{"Request-Id", "r1"}}));
  EXPECT_EQ(answer.committed_header()["Request-Id"], "r1");
}

}  // namespace
}  // namespace lib::http
