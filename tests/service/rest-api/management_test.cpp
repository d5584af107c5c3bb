/*
 * Drives the handler built by ManagementHandler with in-memory requests and compares the status,
 * content type, Allow header and body it commits. A test sets the fixture's flags and then calls
 * Send, which builds a new handler and answer each time. The store probes report the flag they
 * point to, count their calls and keep the deadline they were given, so a test can tell whether an
 * answer was reached without asking a store.
 */
#include "rest-api/management.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/await.hpp"

namespace restapi {
namespace {

struct Answered {
  int status;
  std::string content_type;
  std::string allow;
  std::string body;
};

class ManagementTest : public ::testing::Test {
 protected:
  // The probes hold pointers to the flags, so they report the value at the time of the call. The
  // returned lambda is a coroutine whose captures live in the lambda object and not in the
  // coroutine frame, so that object must outlive the awaitable.
  ManagementProbes Probes() {
    auto probe = [this](bool* up) {
      return [this, up](lib::async::Deadline deadline) -> boost::asio::awaitable<bool> {
        ++probed_;
        deadline_ = deadline;
        co_return *up;
      };
    };
    return ManagementProbes{
        .mongodb = probe(&mongodb_up_),
        .redis = probe(&redis_up_),
        .stopping = [this] { return stopping_; },
        .metrics = [] { return std::string("# TYPE x counter\nx 1\n"); },
    };
  }

  Answered Send(const char* method, const char* target) {
    const lib::http::Handler handler = ManagementHandler(Probes());
    lib::http::Request request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    lib::http::Answer answer;
    test::Await(handler(request, answer));
    // A field that is not set reads as an empty string, which is how the tests see a missing Allow
    // header.
    const auto& header = answer.committed_header();
    return Answered{answer.status(), std::string(header[boost::beast::http::field::content_type]),
                    std::string(header[boost::beast::http::field::allow]), answer.body()};
  }

  bool mongodb_up_ = true;
  bool redis_up_ = true;
  bool stopping_ = false;
  int probed_ = 0;
  lib::async::Deadline deadline_{};
};

TEST_F(ManagementTest, LivenessAnswersOkWhateverTheStores) {
  mongodb_up_ = redis_up_ = false;
  const Answered answered = Send("GET", "/health/live");
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.content_type, "application/json");
  EXPECT_EQ(answered.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(probed_, 0);
}

TEST_F(ManagementTest, ReadinessNamesEachStoreThatDidNotAnswer) {
  struct Case {
    bool mongodb, redis;
    int status;
    std::string body;
  } cases[] = {
      {true, true, 200, R"({"status":"ok","mongodb":"ok","redis":"ok"})"},
      {true, false, 503, R"({"status":"unavailable","mongodb":"ok","redis":"unavailable"})"},
      {false, true, 503, R"({"status":"unavailable","mongodb":"unavailable","redis":"ok"})"},
      {false, false, 503,
       R"({"status":"unavailable","mongodb":"unavailable","redis":"unavailable"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    mongodb_up_ = c.mongodb;
    redis_up_ = c.redis;
    probed_ = 0;
    const auto before = std::chrono::steady_clock::now();
    const Answered answered = Send("GET", "/health/ready");
    EXPECT_EQ(answered.status, c.status);
    EXPECT_EQ(answered.content_type, "application/json");
    EXPECT_EQ(answered.body, c.body + "\n");
    // Two calls even when MongoDB is down: the first failure does not spare Redis its probe, so
    // the body can name both.
    EXPECT_EQ(probed_, 2);
    // The handler reads the clock between before and the reading below, so its now plus
    // kReadinessLimit must fall between the two bounds.
    EXPECT_GE(deadline_, before + kReadinessLimit);
    EXPECT_LE(deadline_, std::chrono::steady_clock::now() + kReadinessLimit);
  }
}

TEST_F(ManagementTest, ReadinessAnswersStoppingWithoutAskingTheStores) {
  // Both stores stay up here, so the 503 can come from the stopping flag alone.
  stopping_ = true;
  const Answered answered = Send("GET", "/health/ready");
  EXPECT_EQ(answered.status, 503);
  EXPECT_EQ(answered.body, "{\"status\":\"stopping\"}\n");
  EXPECT_EQ(probed_, 0);
  EXPECT_EQ(Send("GET", "/health/live").status, 200);
}

TEST_F(ManagementTest, MetricsAreTheExpositionText) {
  const Answered answered = Send("GET", "/metrics?name=x");
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(answered.body, "# TYPE x counter\nx 1\n");
}

TEST_F(ManagementTest, OtherPathsAre404AndOtherMethods405) {
  struct Case {
    const char* method;
    const char* target;
    // POST /nowhere is 404 and POST /metrics 405, so the path is judged before the method; get in
    // small letters is not GET.
    int status;
  } cases[] = {
      {"GET", "/", 404},
      {"GET", "/health", 404},
      {"GET", "/health/live/", 404},
      {"GET", "/HEALTH/live", 404},
      {"GET", "//metrics", 404},
      {"GET", "/metrics/x", 404},
      {"GET", "/account/register", 404},
      {"POST", "/nowhere", 404},
      {"POST", "/metrics", 405},
      {"HEAD", "/health/live", 405},
      {"PUT", "/health/ready", 405},
      {"OPTIONS", "/health/ready", 405},
      {"get", "/health/live", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Answered answered = Send(c.method, c.target);
    EXPECT_EQ(answered.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(answered.body, "404 page not found\n");
      EXPECT_EQ(answered.allow, "");
    } else {
      EXPECT_EQ(answered.body, "");
      EXPECT_EQ(answered.allow, "GET");
    }
  }
  // probed_ is not reset between the cases, so zero covers the whole table.
  EXPECT_EQ(probed_, 0);
}

}  // namespace
}  // namespace restapi
