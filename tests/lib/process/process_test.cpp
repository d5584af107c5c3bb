#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "lib/process/logger.hpp"
#include "lib/process/output.hpp"

namespace {

TEST(EscapeDetail, ControlCharactersCannotSplitOrForgeALine) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"a\nInternal log: forged", "a\\nInternal log: forged"},
      {"cr\r tab\t", "cr\\r tab\\t"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b[31m del\x7f", "esc\\x1b[31m del\\x7f"},
      {"kh\xC3\xB4ng", "kh\xC3\xB4ng"},
  };
  for (const auto& [raw, escaped] : cases) EXPECT_EQ(lib::process::escape_detail(raw), escaped);
}

TEST(Output, LinesEndWithOneLineFeedAndRawTextWithNone) {
  testing::internal::CaptureStdout();
  lib::process::print_line("counter 1");
  lib::process::print_raw("a");
  lib::process::print_raw("b");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "counter 1\nab");
}

TEST(Logger, LinesCarryTheLocalDateAndTime) {
  testing::internal::CaptureStderr();
  lib::process::log_line("Listening on :8080");
  std::string line = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  line.pop_back();
  EXPECT_THAT(line,
              testing::MatchesRegex(
                  "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Listening on :8080"));
}

TEST(ProcessStopsDeathTest, FatalStopIsOneLoggerLineAndStatusOne) {
  EXPECT_EXIT(lib::process::fatal_stop("Error in some value"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error in some value");
}

TEST(ProcessStopsDeathTest, AbnormalStopIsAPanicLineATraceAndStatusTwo) {
  EXPECT_EXIT(lib::process::abnormal_stop("open .env: no such file or directory"),
              testing::ExitedWithCode(2), "^panic: open .env: no such file or directory");
}

}  // namespace
