#include "lib/http/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/await.hpp"

namespace lib::http {
namespace {

namespace bhttp = boost::beast::http;

// A handler that answers with its own name, so a test sees which route ran.
Handler named(std::string name) {
  return [name = std::move(name)](const Request&, Answer& w) -> boost::asio::awaitable<void> {
    (void)w.write(name);
    co_return;
  };
}

Answer route(const Handler& chain, std::string_view method, std::string_view target,
             Answer answer = {}) {
  Request request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  test::Await(chain(request, answer));
  return answer;
}

// The service's own table: an "/account" sub-router with POST routes, then "/test" for every
// method.
Handler service_like_router() {
  Router router;
  Router& account = router.prefix("/account");
  account.handle("/register", {"POST"}, named("register"));
  account.handle("/register/verifyAccountOTP", {"POST"}, named("otp"));
  router.handle_any_method("/test", named("test"));
  return router.handler();
}

struct Case {
  std::string method;
  std::string target;
  int status;
  std::string body;      // the route's name when a handler ran
  std::string location;  // for 301
};

void check(const Handler& chain, const Case& c) {
  SCOPED_TRACE(c.method + " " + c.target);
  Answer answer = route(chain, c.method, c.target);
  EXPECT_EQ(answer.status(), c.status);
  EXPECT_EQ(answer.body(), c.body);
  const auto& header = answer.committed_header();
  EXPECT_EQ(header.count(bhttp::field::allow), 0u);
  if (c.status == 301) {
    EXPECT_EQ(header[bhttp::field::location], c.location);
  } else {
    EXPECT_EQ(header.count(bhttp::field::location), 0u);
  }
  if (c.status == 404) {
    EXPECT_EQ(header[bhttp::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(header["X-Content-Type-Options"], "nosniff");
  } else {
    EXPECT_EQ(header.count(bhttp::field::content_type), 0u);
  }
}

constexpr std::string_view kNotFound = "404 page not found\n";

TEST(Router, RoutesCleanDecodedPathsAndAnswersTheRest) {
  const Handler chain = service_like_router();
  const Case cases[] = {
      {"POST", "/account/register", 200, "register", ""},
      {"POST", "/account/register/verifyAccountOTP", 200, "otp", ""},
      {"POST", "/account/register?ignored=1", 200, "register", ""},
      // Percent-encoded letters match their plain form.
      {"POST", "/%61ccount/regist%65r", 200, "register", ""},
      {"POST", "/account%2Fregister", 200, "register", ""},
      // Wrong method: 405 without "Allow"; method names are case-sensitive.
      {"GET", "/account/register", 405, "", ""},
      {"HEAD", "/account/register/verifyAccountOTP", 405, "", ""},
      {"post", "/account/register", 405, "", ""},
      // Every method reaches "/test", also ones the router has never heard of.
      {"GET", "/test", 200, "test", ""},
      {"DELETE", "/test", 200, "test", ""},
      {"BREW", "/test", 200, "test", ""},
      // No route for the path.
      {"POST", "/account/other", 404, std::string(kNotFound), ""},
      {"POST", "/account", 404, std::string(kNotFound), ""},
      {"POST", "/accountx/register", 404, std::string(kNotFound), ""},
      {"POST", "/Account/register", 404, std::string(kNotFound), ""},
      {"POST", "/account/Register", 404, std::string(kNotFound), ""},
      {"POST", "/account/register/", 404, std::string(kNotFound), ""},
      {"GET", "/test/", 404, std::string(kNotFound), ""},
      {"GET", "/", 404, std::string(kNotFound), ""},
      // Unclean paths are redirected whatever the method, with the query kept as received.
      {"POST", "/account//register?a=1&b=%20", 301, "", "/account/register?a=1&b=%20"},
      {"POST", "//account/register", 301, "", "/account/register"},
      {"GET", "/account/./register", 301, "", "/account/register"},
      {"PUT", "/test/.", 301, "", "/test"},
      {"GET", "/account/x/../register", 301, "", "/account/register"},
      {"GET", "/%2e/test", 301, "", "/test"},
      {"GET", "/a%20b//c%3Fd?q", 301, "", "/a%20b/c%3Fd?q"},
      {"GET", "/te%25st//", 301, "", "/te%25st/"},
      {"GET", "http://example.test//test?q", 301, "", "http://example.test/test?q"},
      {"GET", "*", 301, "", "/*"},
      // A broken escape leaves no path to route.
      {"GET", "/te%zzst", 400, "", ""},
  };
  for (const Case& c : cases) check(chain, c);
}

TEST(Router, TriesRoutesInRegistrationOrder) {
  Router router;
  router.handle("/same", {"GET"}, named("first"));
  router.handle_any_method("/same", named("second"));
  router.handle("/same", {"POST"}, named("third"));
  Router& sub = router.prefix("/p");
  sub.handle("/q", {"POST"}, named("sub"));
  Router& nested = sub.prefix("/n");
  nested.handle("/r", {"PUT"}, named("nested"));
  router.handle_any_method("/p/q", named("root"));
  router.handle("/only", {"GET", "PUT"}, named("only"));
  const Handler chain = router.handler();

  const Case cases[] = {
      {"GET", "/same", 200, "first", ""},
      // A later full match wins over an earlier route whose method did not match.
      {"POST", "/same", 200, "second", ""},
      {"POST", "/p/q", 200, "sub", ""},
      {"GET", "/p/q", 200, "root", ""},
      {"PUT", "/p/n/r", 200, "nested", ""},
      {"GET", "/p/n/r", 405, "", ""},
      {"GET", "/n/r", 404, std::string(kNotFound), ""},
      {"PUT", "/only", 200, "only", ""},
      {"POST", "/only", 405, "", ""},
  };
  for (const Case& c : cases) check(chain, c);
}

TEST(Router, KeepsHeadersSetBeforeIt) {
  Answer before;
  before.header().set("Vary", "Origin");
  const Answer answer = route(service_like_router(), "GET", "/account//register", before);
  EXPECT_EQ(answer.status(), 301);
  EXPECT_EQ(answer.committed_header()["Vary"], "Origin");
}

}  // namespace
}  // namespace lib::http
