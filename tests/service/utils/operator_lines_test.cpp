#include "utils/operator_lines.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using lib::process::Level;
using lib::process::Stream;

struct LineCase {
  Stream stream;
  std::string_view text;
  Level level;
};

TEST(OperatorLines, EachLineTakesTheLevelOfItsClosestRow) {
  const LineCase cases[] = {
      {Stream::kStdout, "hello", Level::kDebug},
      {Stream::kStdout, "counter 12", Level::kDebug},
      {Stream::kStdout, "isOTPMatch:  true", Level::kDebug},
      {Stream::kStdout, "Internal log: OTP is not match", Level::kInfo},
      // The request records' own field lines.
      {Stream::kStdout, "Internal Log: SĐT không hợp lệ", Level::kInfo},
      // The exact line is a refusal, the same text with a detail a store's failure.
      {Stream::kStdout, "Internal log: Can't get preuser data", Level::kInfo},
      {Stream::kStdout, "Internal log: Can't get preuser data: connection refused", Level::kError},
      {Stream::kStdout, "Internal log: Error find preuser fail mongo: no documents in result",
       Level::kInfo},
      {Stream::kStdout, "Internal log: Error find preuser fail client is disconnected",
       Level::kError},
      // An exact row does not take a line that only begins with its text.
      {Stream::kStdout, "hello world", Level::kInfo},
      {Stream::kStderr, "Stopped", Level::kInfo},
      {Stream::kStderr, "Stopped with 3 requests unanswered", Level::kError},
      {Stream::kStdout, "12 output lines dropped", Level::kWarn},
      {Stream::kStderr, "12 output lines dropped", Level::kWarn},
      // One text, two streams: the command's progress and its stop.
      {Stream::kStdout, "migrate: done", Level::kInfo},
      {Stream::kStderr, "migrate: MONGO_URI is not set", Level::kFatal},
      // A row of one stream does not take the other stream's line.
      {Stream::kStderr, "hello", Level::kInfo},
      {Stream::kStderr, "panic: no .env", Level::kFatal},
      // Rows that only document a stop's lines match nothing.
      {Stream::kStderr, "NAME is not set", Level::kInfo},
      {Stream::kStdout, "", Level::kInfo},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(utils::LevelOfLine(c.stream, c.text), c.level) << c.text;
  }
}

TEST(OperatorLines, TableShowsWhereTheDetailStands) {
  const std::string table = utils::OperatorLinesTable();
  for (const std::string_view row : {
           "| `hello` | stdout | debug | ",
           "| `counter …` | stdout | debug | ",
           "| `N output lines dropped` | either | warn | ",
           "| `` `.env` line … `` | stderr | warn | ",
           "| `{\"time\":…` | stderr | info | ",
       }) {
    EXPECT_NE(table.find(row), std::string::npos) << row;
  }
}

}  // namespace
