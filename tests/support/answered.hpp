// What a test of a handler or a check hands in and reads back: a request as the server hands it
// over, and the answer and operator lines that one call leaves.
#pragma once

#include <gtest/gtest.h>

#include <boost/beast/http/verb.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/http/answer.hpp"
#include "tests/support/await.hpp"
#include "tests/support/printed.hpp"
#include "utils/restapiType.hpp"

namespace test {

// A request of the method with the body, as the server hands it to a handler.
inline lib::http::Request RequestOf(boost::beast::http::verb method, std::string body,
                                    std::string target = "/") {
  lib::http::Request r{method, target, 11};
  r.body() = std::move(body);
  return r;
}

// What one call left: its answer and the operator lines it printed.
struct Outcome {
  bool committed = false;
  int status = 0;
  std::string body;
  std::string printed;
};

// Runs call(w) on a fresh answer to its end. A handler's returned error would become the
// adapter's 500 answer, so a handler that returns one fails the test; what a check gives back
// beside its answer is left to the test.
template <class F>
Outcome Answered(F&& call) {
  lib::http::Answer w;
  const std::string printed = PrintedBy([&] {
    using Returned = decltype(Await(call(w)));
    if constexpr (std::is_void_v<Returned>) {
      Await(call(w));
    } else {
      const Returned returned = Await(call(w));
      if constexpr (requires(const Returned& r) { r.ok(); }) {
        EXPECT_TRUE(returned.ok());
      }
    }
  });
  return {w.committed(), w.status(), w.body(), printed};
}

// The lines expected; with detail, the last of them goes on with the token library's detail of
// a failure up to its line feed.
inline void ExpectPrinted(const std::string& printed, const std::string& expected, bool detail) {
  if (!detail) {
    EXPECT_EQ(printed, expected);
    return;
  }
  EXPECT_TRUE(printed.starts_with(expected)) << printed;
  EXPECT_EQ(printed.find('\n', expected.size()), printed.size() - 1) << printed;
}

// The answer of the catalogue, or no answer at all when answer is empty.
inline void ExpectAnswer(const Outcome& outcome,
                         const std::optional<utils::ResponseError>& answer) {
  if (!answer) {
    EXPECT_FALSE(outcome.committed) << outcome.status << " " << outcome.body;
    EXPECT_EQ(outcome.body, "");
    return;
  }
  EXPECT_EQ(outcome.status, answer->Code);
  EXPECT_EQ(outcome.body, utils::EncodeJSON(answer->Err));
}

}  // namespace test
