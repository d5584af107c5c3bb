/*
 * Drives lib::cors::Layer with hand-built requests and compares the resulting answers with table
 * rows. A row passes from Check to MakeRequest and then Serve, which wraps a recording handler in
 * the layer, awaits it and returns what happened; Header then reads single headers back. An
 * OPTIONS request from an allowed origin ends in the layer with a status, one from another origin
 * ends there with nothing written, and other methods reach the handler whether or not headers were
 * added.
 */
#include "lib/cors/cors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/await.hpp"

namespace {

using boost::beast::http::field;
using lib::http::Answer;
using lib::http::Request;

// Origins match byte for byte, so the tables vary case, port and a trailing slash around these two
// and expect no match.
constexpr const char* kShop = "https://shop.example.com";
constexpr const char* kDev = "http://localhost:4200";

// Two origins are listed, so allowed requests through this set expect Vary: Origin. The header
// spellings here are those the layer must answer with, whatever case the request used.
const lib::cors::Options kDeployed{
    .allowed_origins = {kShop, kDev},
    .allowed_headers = {"X-Requested-With", "Content-Type"},
    .allowed_methods = {"GET", "HEAD", "POST", "PUT", "OPTIONS"},
};

// What one run left behind. seen points at the request the handler got, not at a copy, so it may
// be compared only while the caller's request lives.
struct Outcome {
  Answer answer;
  bool reached = false;
  const Request* seen = nullptr;
};

Request MakeRequest(const std::string& method,
                    const std::vector<std::pair<field, std::string>>& headers) {
  Request request;
  request.method_string(method);
  request.target("/account/register");
  // insert keeps repeated fields as separate lines where set would replace them; the rows about
  // the first Origin counting depend on that.
  for (const auto& [name, value] : headers) request.insert(name, value);
  return request;
}

Outcome Serve(const lib::cors::Layer& layer, const Request& request, Answer answer = {}) {
  Outcome outcome{std::move(answer)};
  // The inner handler writes nothing, so a status or header in the answer came from the layer or
  // was there before the run. It holds outcome by reference, so the await must finish before
  // outcome is returned.
  const lib::http::Handler handler =
      layer.wrap([&outcome](const Request& req, Answer&) -> boost::asio::awaitable<void> {
        outcome.reached = true;
        outcome.seen = &req;
        co_return;
      });
  test::Await(handler(request, outcome.answer));
  return outcome;
}

// nullopt means the header is absent, which differs from present but empty. A repeated header
// fails the test here, so callers need not check for duplicates themselves.
std::optional<std::string> Header(const Answer& answer, field name) {
  const auto& headers = answer.committed_header();
  if (headers.count(name) == 0) return std::nullopt;
  EXPECT_EQ(headers.count(name), 1u) << name;
  return std::string(headers[name]);
}

// Rows fill these members by position, and the last four share one type, so swapping two of them
// would still compile. Members left off at the end stay nullopt and are checked as absent headers,
// not skipped.
struct Case {
  const char* name;
  std::string method;
  std::vector<std::pair<field, std::string>> headers;
  // nullopt: the layer writes no status and the request ends or passes on uncommitted.
  std::optional<int> status;
  bool reached;
  std::optional<std::string> vary = std::nullopt;
  std::optional<std::string> allow_origin = std::nullopt;
  std::optional<std::string> allow_headers = std::nullopt;
  std::optional<std::string> allow_methods = std::nullopt;
};

void Check(const lib::cors::Layer& layer, const Case& c) {
  SCOPED_TRACE(c.name);
  const Request request = MakeRequest(c.method, c.headers);
  const Outcome out = Serve(layer, request);
  EXPECT_EQ(out.reached, c.reached);
  if (out.reached) {
    EXPECT_EQ(out.seen, &request);
  }
  if (c.status) {
    EXPECT_TRUE(out.answer.committed());
    EXPECT_EQ(out.answer.status(), *c.status);
  } else {
    EXPECT_FALSE(out.answer.committed());
    // An untouched answer already reports 200, so only committed() tells it apart from a preflight
    // answered with 200.
    EXPECT_EQ(out.answer.status(), 200);
  }
  EXPECT_EQ(out.answer.body(), "");
  EXPECT_EQ(Header(out.answer, field::vary), c.vary);
  EXPECT_EQ(Header(out.answer, field::access_control_allow_origin), c.allow_origin);
  EXPECT_EQ(Header(out.answer, field::access_control_allow_headers), c.allow_headers);
  EXPECT_EQ(Header(out.answer, field::access_control_allow_methods), c.allow_methods);
  for (field never : {field::access_control_allow_credentials, field::access_control_max_age,
                      field::access_control_expose_headers}) {
    EXPECT_EQ(Header(out.answer, never), std::nullopt) << never;
  }
  // A request that stops without a status must leave the header wholly empty, beyond the names
  // checked above.
  if (!c.status && !c.reached) {
    EXPECT_EQ(out.answer.committed_header().begin(), out.answer.committed_header().end());
  }
}

constexpr field kOrigin = field::origin;
constexpr field kMethod = field::access_control_request_method;
constexpr field kHeaders = field::access_control_request_headers;

// One row per request: name, method, request headers, then the expected status (nullopt: none
// written), whether the next handler ran, and "Vary", "Access-Control-Allow-Origin",
// "Access-Control-Allow-Headers" and "Access-Control-Allow-Methods" (nullopt: absent).
// clang-format off
TEST(CorsLayer, RequestsFromOriginsThatAreNotAllowed) {
  const lib::cors::Layer layer(kDeployed);
  const Case cases[] = {
      {"OPTIONS without Origin", "OPTIONS", {{kMethod, "POST"}}, std::nullopt, false},
      {"OPTIONS with an empty Origin", "OPTIONS", {{kOrigin, ""}, {kMethod, "POST"}},
       std::nullopt, false},
      {"OPTIONS, origin differs in case", "OPTIONS",
       {{kOrigin, "HTTPS://shop.example.com"}, {kMethod, "POST"}}, std::nullopt, false},
      {"OPTIONS, origin differs in port", "OPTIONS",
       {{kOrigin, "http://localhost:4201"}, {kMethod, "POST"}}, std::nullopt, false},
      {"OPTIONS, origin with a trailing slash", "OPTIONS",
       {{kOrigin, "http://localhost:4200/"}, {kMethod, "POST"}}, std::nullopt, false},
      {"only the first Origin counts", "OPTIONS",
       {{kOrigin, "https://other.example"}, {kOrigin, kDev}, {kMethod, "POST"}},
       std::nullopt, false},
      {"GET without Origin passes untouched", "GET", {}, std::nullopt, true},
      {"POST from another origin passes untouched", "POST", {{kOrigin, "https://other.example"}},
       std::nullopt, true},
  };
  for (const Case& c : cases) Check(layer, c);
}

TEST(CorsLayer, NonPreflightRequestsFromAllowedOrigins) {
  const lib::cors::Layer layer(kDeployed);
  // With a second Origin line, the first wins: the GET row sends kShop then kDev and expects
  // kShop. Method names are case-sensitive, so options is passed on like GET or POST.
  const Case cases[] = {
      {"POST from the development origin", "POST", {{kOrigin, kDev}},
       std::nullopt, true, "Origin", kDev},
      {"GET from the production origin", "GET", {{kOrigin, kShop}, {kOrigin, kDev}},
       std::nullopt, true, "Origin", kShop},
      {"lower-case options is no preflight", "options", {{kOrigin, kDev}, {kMethod, "PUT"}},
       std::nullopt, true, "Origin", kDev},
  };
  for (const Case& c : cases) Check(layer, c);
}

TEST(CorsLayer, Preflights) {
  const lib::cors::Layer layer(kDeployed);
  // A missing request-method gives 400, an empty or unlisted one 405 and an unlisted header 403,
  // all without CORS headers. GET, HEAD and POST are accepted but not named in the reply. The row
  // with blanks shows the header steps: accept is dropped, the empty entry vanishes, and the other
  // three come back in their configured spelling, joined by bare commas.
  const Case cases[] = {
      {"POST with content-type", "OPTIONS",
       {{kOrigin, kShop}, {kMethod, "POST"}, {kHeaders, "content-type"}},
       200, false, "Origin", kShop, "Content-Type"},
      {"PUT is named", "OPTIONS",
       {{kOrigin, kDev}, {kMethod, "PUT"}, {kHeaders, "content-type"}},
       200, false, "Origin", kDev, "Content-Type", "PUT"},
      {"OPTIONS is named", "OPTIONS", {{kOrigin, kDev}, {kMethod, "OPTIONS"}},
       200, false, "Origin", kDev, std::nullopt, "OPTIONS"},
      {"GET without requested headers", "OPTIONS", {{kOrigin, kDev}, {kMethod, "GET"}},
       200, false, "Origin", kDev},
      {"headers trimmed, canonicalised, in order, repeats kept", "OPTIONS",
       {{kOrigin, kDev}, {kMethod, "HEAD"},
        {kHeaders, " accept , X-REQUESTED-WITH,,content-type,\tContent-Type "}},
       200, false, "Origin", kDev, "X-Requested-With,Content-Type,Content-Type"},
      {"only always-accepted headers", "OPTIONS",
       {{kOrigin, kDev}, {kMethod, "POST"}, {kHeaders, "origin, Accept-Language,CONTENT-language"}},
       200, false, "Origin", kDev},
      {"only the first request-method and request-headers values count", "OPTIONS",
       {{kOrigin, kDev}, {kMethod, "PUT"}, {kMethod, "DELETE"},
        {kHeaders, "Content-Type"}, {kHeaders, "X-Custom"}},
       200, false, "Origin", kDev, "Content-Type", "PUT"},
      {"no request-method header", "OPTIONS", {{kOrigin, kDev}, {kHeaders, "content-type"}},
       400, false},
      {"empty request-method header", "OPTIONS", {{kOrigin, kDev}, {kMethod, ""}}, 405, false},
      {"lower-case method", "OPTIONS", {{kOrigin, kDev}, {kMethod, "post"}}, 405, false},
      {"method outside the list", "OPTIONS", {{kOrigin, kShop}, {kMethod, "DELETE"}}, 405, false},
      {"header outside the list", "OPTIONS",
       {{kOrigin, kDev}, {kMethod, "POST"}, {kHeaders, "Content-Type, X-Custom"}}, 403, false},
      {"header with a space is not canonicalised", "OPTIONS",
       {{kOrigin, kDev}, {kMethod, "POST"}, {kHeaders, "content type"}}, 403, false},
  };
  for (const Case& c : cases) Check(layer, c);
}
// clang-format on

TEST(CorsLayer, HeadersReplaceEarlierValues) {
  const lib::cors::Layer layer(kDeployed);
  // These stale values go in first so that a layer that added instead of replacing would leave two
  // of each, which Header reports.
  Answer answer;
  answer.header().insert(field::vary, "Accept");
  answer.header().insert(field::access_control_allow_origin, "https://old.example");
  answer.header().insert(field::access_control_allow_headers, "X-Old");
  answer.header().insert(field::access_control_allow_methods, "PATCH");
  const Request request =
      MakeRequest("OPTIONS", {{kOrigin, kDev}, {kMethod, "PUT"}, {kHeaders, "x-requested-with"}});
  const Outcome out = Serve(layer, request, std::move(answer));
  EXPECT_EQ(out.answer.status(), 200);
  EXPECT_EQ(Header(out.answer, field::vary), "Origin");
  EXPECT_EQ(Header(out.answer, field::access_control_allow_origin), kDev);
  EXPECT_EQ(Header(out.answer, field::access_control_allow_headers), "X-Requested-With");
  EXPECT_EQ(Header(out.answer, field::access_control_allow_methods), "PUT");
}

// clang-format off
TEST(CorsLayer, WildcardOriginAndListNormalisation) {
  // A star beside a named origin still opens the layer to other origins. Methods are trimmed and
  // upper-cased and blank ones dropped, so this list comes down to PUT, GET and PATCH, and POST is
  // refused with 405.
  const lib::cors::Layer layer(lib::cors::Options{
      .allowed_origins = {"https://shop.example.com", "*"},
      .allowed_headers = {" x-requested-with ", "", "ACCEPT", "X-REQUESTED-WITH", "X Custom"},
      .allowed_methods = {" put ", "get", " ", "PUT", "patch"},
  });
  // X Custom has a space, which no header name may hold, so it is kept as written and compared
  // exactly, while x-requested-with still matches in another case. The Origin value null is plain
  // text here and passes under the star; an empty one does not.
  const Case cases[] = {
      {"any origin, answered with a star and no Vary", "OPTIONS",
       {{kOrigin, "https://anywhere.example"}, {kMethod, "PUT"}, {kHeaders, "x-requested-with"}},
       200, false, std::nullopt, "*", "X-Requested-With", "PUT"},
      {"configured methods replace the defaults", "OPTIONS",
       {{kOrigin, "null"}, {kMethod, "POST"}}, 405, false},
      {"configured methods are upper-cased", "OPTIONS", {{kOrigin, "null"}, {kMethod, "PATCH"}},
       200, false, std::nullopt, "*", std::nullopt, "PATCH"},
      {"a default method is not named", "OPTIONS", {{kOrigin, "null"}, {kMethod, "GET"}},
       200, false, std::nullopt, "*"},
      {"configured headers are the only extra ones", "OPTIONS",
       {{kOrigin, "null"}, {kMethod, "GET"}, {kHeaders, "content-type"}}, 403, false},
      {"a configured name that is no header name matches only itself", "OPTIONS",
       {{kOrigin, "null"}, {kMethod, "GET"}, {kHeaders, "X Custom,x-requested-with"}},
       200, false, std::nullopt, "*", "X Custom,X-Requested-With"},
      {"and only in its own case", "OPTIONS",
       {{kOrigin, "null"}, {kMethod, "GET"}, {kHeaders, "x custom"}}, 403, false},
      {"other methods get the star", "POST", {{kOrigin, "https://anywhere.example"}},
       std::nullopt, true, std::nullopt, "*"},
      {"an empty origin is still not allowed", "OPTIONS", {{kOrigin, ""}, {kMethod, "GET"}},
       std::nullopt, false},
  };
  for (const Case& c : cases) Check(layer, c);
}
// clang-format on

TEST(CorsLayer, VaryOnlyWithSeveralOrigins) {
  // With a single origin configured, Vary stays absent, yet the reply names that origin rather
  // than a star.
  const Case single[] = {
      {"one origin", "POST", {{kOrigin, kDev}}, std::nullopt, true, std::nullopt, kDev},
      {"one origin, preflight",
       "OPTIONS",
       {{kOrigin, kDev}, {kMethod, "POST"}},
       200,
       false,
       std::nullopt,
       kDev},
  };
  const lib::cors::Layer one({.allowed_origins = {kDev}, .allowed_methods = {"POST"}});
  for (const Case& c : single) Check(one, c);

  // An empty origin list allows nobody: the preflight ends with no status and no header.
  const lib::cors::Layer none({.allowed_methods = {"POST"}});
  Check(none, {"no origin configured",
               "OPTIONS",
               {{kOrigin, kDev}, {kMethod, "POST"}},
               std::nullopt,
               false});
}

}  // namespace
