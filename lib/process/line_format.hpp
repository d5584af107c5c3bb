// How the process's operator lines go out: each has a level, lines below the lowest level
// wanted are dropped, and the rest are written as text (as they always were) or as one JSON
// object per line. Set once at start-up; until then every line is written as text.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lib::process {

enum class Level { kDebug, kInfo, kWarn, kError, kFatal };
enum class Stream { kStdout, kStderr };

// "debug", "info", "warn", "error", "fatal".
std::string_view level_name(Level level);
// The level of that name, of the four an operator may ask for (not "fatal").
std::optional<Level> parse_level(std::string_view name);
std::string_view stream_name(Stream stream);

struct LineFormat {
  bool json = false;
  Level lowest = Level::kDebug;
  // The level of a line the process writes; null: every line is info. Called for each line
  // unless the format is text with every level wanted, so it must be cheap and thread-safe.
  Level (*level_of)(Stream stream, std::string_view text) = nullptr;
};

// Called before any thread but the caller writes lines.
void set_line_format(const LineFormat& format);

// Writes one line on the stream: in text mode the text between `text_prefix` (the logger's
// date) and `text_end`; in JSON mode an object with "time", "level", "stream" and "msg" (the text
// as text mode prints it, without the prefix) and a line feed. `level` overrides the line's own.
// `record`: the text is a record of its own (the access log's), written as text in both modes.
void write_operator_line(Stream stream, std::string_view text, std::string_view text_prefix,
                         std::string_view text_end, std::optional<Level> level = {},
                         bool record = false);

// A panic: in text mode "panic: text", a blank line, "trace:" and a line per frame; in JSON mode
// one fatal object whose "msg" is "panic: text" and whose "stack" holds the frames.
void write_panic(std::string_view text, std::span<const std::string> frames);

}  // namespace lib::process
