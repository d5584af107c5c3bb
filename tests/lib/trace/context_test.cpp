/*
 * Tests the parsers for the two W3C trace context headers. parse_traceparent yields a span context
 * or nothing, and format_traceparent must write the same text back; parse_tracestate yields a
 * tidied list or nothing. The traceparent cases are put together from parts by Header, so each
 * broken value differs from a good one in a single place.
 */
#include "lib/trace/context.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using lib::trace::parse_traceparent;
using lib::trace::parse_tracestate;

constexpr std::string_view kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kSpan = "00f067aa0ba902b7";

// Joins the parts with dashes and checks nothing, so that a test can pass a part that is too short
// or not hex.
std::string Header(std::string_view version, std::string_view trace, std::string_view span,
                   std::string_view flags) {
  return std::string(version) + "-" + std::string(trace) + "-" + std::string(span) + "-" +
         std::string(flags);
}

struct TraceparentCase {
  std::string name;
  std::string value;
  bool valid;
  bool sampled;
};

// Version 00 is exactly 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters. A later version may be
// longer, but only if a dash follows those 55, and ff is never a version. Sampled is the lowest
// bit of the flags: 09 is binary 1001 and counts as sampled, 02 is binary 10 and does not.
TEST(TraceparentTest, AcceptsOnlyWellFormedValues) {
  const std::string zero_trace(32, '0');
  const std::string zero_span(16, '0');
  const TraceparentCase cases[] = {
      {"sampled", Header("00", kTrace, kSpan, "01"), true, true},
      {"not sampled", Header("00", kTrace, kSpan, "00"), true, false},
      {"other flags kept apart from sampled", Header("00", kTrace, kSpan, "02"), true, false},
      {"future version with more fields", Header("cc", kTrace, kSpan, "01") + "-what-next", true,
       true},
      {"future version of the same length", Header("01", kTrace, kSpan, "09"), true, true},
      {"version ff", Header("ff", kTrace, kSpan, "01"), false, false},
      {"version 00 with more", Header("00", kTrace, kSpan, "01") + "-00", false, false},
      {"future version joined without dash", Header("01", kTrace, kSpan, "01") + "x", false, false},
      {"upper-case trace ID", Header("00", "4BF92F3577B34DA6A3CE929D0E0E4736", kSpan, "01"), false,
       false},
      {"upper-case version", Header("0A", kTrace, kSpan, "01"), false, false},
      {"all-zero trace ID", Header("00", zero_trace, kSpan, "01"), false, false},
      {"all-zero span ID", Header("00", kTrace, zero_span, "01"), false, false},
      {"short trace ID", Header("00", kTrace.substr(1), kSpan, "01"), false, false},
      {"flags not hex", Header("00", kTrace, kSpan, "0g"), false, false},
      {"wrong separator", "00_" + std::string(kTrace) + "-" + std::string(kSpan) + "-01", false,
       false},
      {"empty", "", false, false},
  };
  for (const TraceparentCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto context = parse_traceparent(c.value);
    ASSERT_EQ(context.has_value(), c.valid);
    // A refused value has no context to look into; the assertion above has already settled its
    // case.
    if (!context) continue;
    // Every valid row uses the same two IDs, so one pair of constants serves for all of them.
    EXPECT_EQ(lib::trace::to_hex(context->trace_id), kTrace);
    EXPECT_EQ(lib::trace::to_hex(context->span_id), kSpan);
    EXPECT_EQ(context->sampled, c.sampled);
    // A context read from a header belongs to a span in another process, so the parser has to mark
    // it as remote.
    EXPECT_TRUE(context->remote);
  }
}

TEST(TraceparentTest, FormatsWhatItParses) {
  for (const std::string_view flags : {"00", "01"}) {
    const std::string value = Header("00", kTrace, kSpan, flags);
    const auto context = parse_traceparent(value);
    ASSERT_TRUE(context);
    EXPECT_EQ(lib::trace::format_traceparent(*context), value);
  }
}

// No value in passed_on means that the whole list is dropped, which is not the same as the empty
// string that an empty list gives.
struct TracestateCase {
  std::string name;
  std::string value;
  std::optional<std::string> passed_on;
};

// One bad member or a repeated key costs the whole list, not just that member. Blanks around
// members and empty members are harmless and are left out of the result, so "a=1,,b=2," comes back
// as "a=1,b=2". Because of that trimming, the space in "rojo=a ,b=c" is not part of the value.
TEST(TracestateTest, PassesOnValidListsAndDropsOthersWhole) {
  std::string many;
  // Builds k0=v to k32=v, 33 different keys and one more than the limit, so the count is the only
  // thing wrong with it.
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + std::string("k") + std::to_string(i) + "=v";
  const TracestateCase cases[] = {
      {"one member", "congo=t61rcWkgMzE", "congo=t61rcWkgMzE"},
      {"white space around members dropped", " rojo=00f067aa0ba902b7 ,\tcongo=t61rcWkgMzE ",
       "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
      {"empty members skipped", "a=1,,b=2,", "a=1,b=2"},
      {"multi-tenant key", "fw529a3039@dt=bHJ1", "fw529a3039@dt=bHJ1"},
      {"empty list", "", ""},
      {"key starting with a digit", "1a=b", std::nullopt},
      {"upper-case key", "Rojo=1", std::nullopt},
      {"member without =", "rojo", std::nullopt},
      {"empty value", "rojo=", std::nullopt},
      {"value with =", "rojo=a=b", std::nullopt},
      {"value ending in a space", "rojo=a ,b=c", "rojo=a,b=c"},
      {"duplicate key", "a=1,a=2", std::nullopt},
      {"more than 32 members", many, std::nullopt},
      {"control character in value", "a=b\x01", std::nullopt},
  };
  for (const TracestateCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_tracestate(c.value), c.passed_on);
  }
}

}  // namespace
