/*
 * Checks that the meter counts and times each request under a bounded set of labels. The fixture
 * builds a chain in which the meter's front encloses a layer that answers OPTIONS, which encloses
 * the router, whose handlers are wrapped by meter_.route. Tests push requests through that chain
 * with send and then compare the registry's text output, parsed into a map from series to value.
 */
#include "lib/metrics/http_meter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/http/router.hpp"
#include "tests/support/await.hpp"
#include "tests/support/exposition.hpp"
#include "tests/support/scripted_answer.hpp"

namespace lib::metrics {
namespace {

using test::Samples;

boost::asio::awaitable<void> no_content(http::Answer& w) {
  w.write_status(204);
  co_return;
}

// Stands for a layer in front of the router that answers every OPTIONS request itself.
http::Handler answering_options(http::Handler next) {
  // This lambda is no coroutine itself: it picks one and returns its awaitable. An OPTIONS request
  // never reaches the router, so no wrapped route runs for it.
  return [next = std::move(next)](const http::Request& r, http::Answer& w) {
    if (r.method() == boost::beast::http::verb::options) return no_content(w);
    return next(r, w);
  };
}

class HttpMeterTest : public ::testing::Test {
 protected:
  HttpMeterTest()
      : meter_(registry_, HttpMeterOptions{
                              .requests_name = "requests_total",
                              .requests_help = "Requests.",
                              .duration_name = "duration_seconds",
                              .duration_help = "Durations.",
                              .duration_buckets = {0.001, 0.015, 10},
                              .route_labels = {"/account/a", "/b"},
                              .preflight_label = "preflight",
                              .unrouted_label = "none",
                          }) {
    http::Router router;
    // The first argument is an index into route_labels: 0 stands for "/account/a", the full path,
    // although the sub-router is only given "/a". Changing the order of the labels means changing
    // these numbers too.
    router.prefix("/account").handle("/a", {"POST"}, meter_.route(0, test::ScriptedAnswer));
    router.handle_any_method("/b", meter_.route(1, test::ScriptedAnswer));
    // The front goes outermost, so that it also sees answers that no route gave, such as the 204
    // for OPTIONS or the router's 404, 405 and 301.
    chain_ = meter_.front(answering_options(router.handler()));
  }

  // Runs one request through the chain to its end and returns the status. The answer is complete
  // on return, so samples taken afterwards include it.
  int send(std::string_view method, std::string_view target,
           std::map<std::string, std::string> headers = {}) {
    http::Request request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    for (const auto& [name, value] : headers) request.set(name, value);
    http::Answer answer;
    // A context of each call's own: tests send from several threads at once.
    boost::asio::io_context io;
    test::Await(io, chain_(request, answer));
    last_label_ = meter_.route_label(request, answer);
    return answer.status();
  }

  std::map<std::string, double> samples() const { return Samples(registry_.exposition()); }

  // Must stay declared before meter_, whose constructor uses it: members are built in this order
  // and destroyed in reverse.
  Registry registry_;
  HttpMeter meter_;
  http::Handler chain_;
  std::string last_label_;  // route_label() of the last request sent
};

TEST_F(HttpMeterTest, EachRequestCountsOnceUnderItsRouteMethodAndStatus) {
  // The series has the exact label text of the exposition, labels in alphabetical order. Unknown
  // methods share the label "other", and since method names are case-sensitive, "delete" is one of
  // them. Requests that reach no route share "none", so callers cannot create new series by
  // inventing paths or methods.
  struct Case {
    std::string method, target;
    std::map<std::string, std::string> headers;
    int status;
    std::string series;
  } cases[] = {
      {"POST", "/account/a", {}, 200, R"({method="POST",route="/account/a",status="200"})"},
      {"POST",
       "/account/a?x=1",
       {{"X-Status", "500"}},
       500,
       R"({method="POST",route="/account/a",status="500"})"},
      {"GET", "/account/a", {}, 405, R"({method="GET",route="none",status="405"})"},
      {"POST", "/account/ab", {}, 404, R"({method="POST",route="none",status="404"})"},
      {"GET", "//b", {}, 301, R"({method="GET",route="none",status="301"})"},
      {"OPTIONS", "/account/a", {}, 204, R"({method="OPTIONS",route="preflight",status="204"})"},
      {"OPTIONS", "/nowhere", {}, 204, R"({method="OPTIONS",route="preflight",status="204"})"},
      {"PUT", "/b", {{"X-Status", "418"}}, 418, R"({method="PUT",route="/b",status="418"})"},
      {"FROB", "/b", {}, 200, R"({method="other",route="/b",status="200"})"},
      {"delete", "/b", {}, 200, R"({method="other",route="/b",status="200"})"},
  };
  std::map<std::string, double> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(send(c.method, c.target, c.headers), c.status);
    EXPECT_NE(c.series.find("route=\"" + last_label_ + "\""), std::string::npos) << last_label_;
    // Adds up instead of setting 1, because two rows may share a series: FROB and delete on /b
    // together expect 2.
    expected["requests_total" + c.series] += 1;
  }
  std::map<std::string, double> counted;
  for (const auto& [series, value] : samples()) {
    if (series.starts_with("requests_total")) counted[series] = value;
  }
  // Comparing whole maps also catches an extra series, which looking up the expected ones would
  // miss.
  EXPECT_EQ(counted, expected);

  const auto all = samples();
  // Durations carry only the route label, so methods and statuses merge: /b has PUT, FROB and
  // delete, which makes 3, and "none" has the 405, the 404 and the 301.
  EXPECT_EQ(all.at(R"(duration_seconds_count{route="/account/a"})"), 2);
  EXPECT_EQ(all.at(R"(duration_seconds_count{route="/b"})"), 3);
  EXPECT_EQ(all.at(R"(duration_seconds_count{route="none"})"), 3);
  EXPECT_EQ(all.at(R"(duration_seconds_count{route="preflight"})"), 2);
}

// A meter that stopped when the handler was merely started would put this request in a low bucket.
// Buckets are cumulative, so 0 at 0.015 and 1 at 10 places the duration between them, and the sum
// must reach 0.03 seconds.
TEST_F(HttpMeterTest, DurationRunsUntilTheAnswerIsComplete) {
  EXPECT_EQ(send("POST", "/account/a", {{"X-Wait", "30"}}), 200);
  const auto all = samples();
  EXPECT_EQ(all.at(R"(duration_seconds_bucket{route="/account/a",le="0.015"})"), 0);
  EXPECT_EQ(all.at(R"(duration_seconds_bucket{route="/account/a",le="10"})"), 1);
  EXPECT_GE(all.at(R"(duration_seconds_sum{route="/account/a"})"), 0.03);
}

// Each thread counts on its own; the exposition adds up every thread's counts, also those of
// threads that have ended, and can be read while they count.
TEST_F(HttpMeterTest, RequestsCountedOnManyThreadsAllAddUp) {
  constexpr int kThreads = 4;
  // A multiple of 3, so the split is exact: each thread sends 100 requests with 418 and 200 with
  // 200, which makes 400 and 800 over four threads.
  constexpr int kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < kEach; ++i) {
        send("POST", "/account/a", {{"X-Status", i % 3 == 0 ? "418" : "200"}});
      }
    });
  }
  // The results are dropped; the point is to read the exposition while the threads are counting.
  // Exact totals are compared only after the joins.
  for (int i = 0; i < 20; ++i) samples();
  for (std::thread& thread : threads) thread.join();

  const auto all = samples();
  EXPECT_EQ(all.at(R"(requests_total{method="POST",route="/account/a",status="200"})"),
            kThreads * kEach * 2 / 3);
  EXPECT_EQ(all.at(R"(requests_total{method="POST",route="/account/a",status="418"})"),
            kThreads * kEach / 3);
  EXPECT_EQ(all.at(R"(duration_seconds_count{route="/account/a"})"), kThreads * kEach);
  EXPECT_EQ(all.at(R"(duration_seconds_bucket{route="/account/a",le="+Inf"})"), kThreads * kEach);
}

// A series that shows up only with its first request would hide that first increase from a rate.
// The lookup with at throws when a series is absent, so a missing one fails the test and is not
// taken for 0.
TEST_F(HttpMeterTest, EveryRouteHasADurationSeriesBeforeItsFirstRequest) {
  const auto all = samples();
  for (const char* route : {"/account/a", "/b", "preflight", "none"}) {
    EXPECT_EQ(all.at("duration_seconds_count{route=\"" + std::string(route) + "\"}"), 0) << route;
  }
}

}  // namespace
}  // namespace lib::metrics
