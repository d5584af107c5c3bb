/*
 * Turns a line's text, stream and level into one string and hands it to that stream's writer in a
 * single call. Unless the format is plain, the level is settled first and decides whether the line
 * goes out at all; a JSON line is then built from a common head, the message and the calling
 * thread's request context. The format sits in globals without a lock, which is why
 * set_line_format has to finish before other threads write.
 */
#include "lib/process/line_format.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "lib/core/clock.hpp"
#include "lib/json/json.hpp"
#include "lib/process/line_context.hpp"
#include "lib/process/streams.hpp"

namespace lib::process {

namespace {

// Written once by set_line_format before other threads write, then only read.
LineFormat g_format;
// The default, text with every level wanted, needs no line's level: the request path then
// pays nothing for levels.
bool g_plain = true;

LineWriter& writer_of(Stream stream) {
  return stream == Stream::kStdout ? standard_output() : standard_error();
}

Level level_of(Stream stream, std::string_view text) {
  return g_format.level_of ? g_format.level_of(stream, text) : Level::kInfo;
}

// The object's members up to "msg"'s value, which the caller appends.
std::string json_head(Level level, Stream stream) {
  std::string out;
  out.reserve(128);
  out += "{\"time\":";
  lib::json::append_string(out, lib::clock::utc_millis(std::chrono::system_clock::now()));
  out += ",\"level\":";
  lib::json::append_string(out, level_name(level));
  out += ",\"stream\":";
  lib::json::append_string(out, stream_name(stream));
  // The head stops after the colon, so a caller must append exactly one JSON value and then close
  // the object.
  out += ",\"msg\":";
  return out;
}

// The request whose handling wrote the line, when there is one.
void append_context(std::string& out) {
  const LineContext* context = current_line_context();
  if (context == nullptr) return;
  out += ",\"request_id\":";
  lib::json::append_string(out, context->request_id);
  if (!context->trace_id.empty()) {
    out += ",\"trace_id\":";
    lib::json::append_string(out, context->trace_id);
  }
}

// For example, "hi" on standard output at info, outside a request, ends as
// "level":"info","stream":"stdout","msg":"hi"} and a line feed.
std::string json_line(Level level, Stream stream, std::string_view text) {
  std::string out = json_head(level, stream);
  lib::json::append_string(out, text);
  append_context(out);
  out += "}\n";
  return out;
}

// The writers' "N output lines dropped" notices, in the format of the other lines.
template <Stream stream>
std::string notice_line(std::string_view text) {
  // The writer calls this with its mutex held, so the level function must not write a line to the
  // same stream: it would wait on that mutex for ever. The notice skips the lowest-level test and
  // is written whatever its level.
  if (!g_format.json) return std::string(text) + "\n";
  return json_line(level_of(stream, text), stream, text);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  return "info";
}

std::optional<Level> parse_level(std::string_view name) {
  // The match is exact and in lower case: "warn" is found, "WARN" gives nullopt.
  for (const Level level : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
    if (name == level_name(level)) return level;
  }
  return std::nullopt;
}

std::string_view stream_name(Stream stream) {
  return stream == Stream::kStdout ? "stdout" : "stderr";
}

void set_line_format(const LineFormat& format) {
  g_format = format;
  // With debug as the lowest level no line can fall below it, so in text mode a level function
  // would change nothing and is not called.
  g_plain = !format.json && format.lowest == Level::kDebug;
  // The writer takes a plain function pointer and passes it the text alone, so the stream is bound
  // as a template argument.
  standard_output().set_notice_format(notice_line<Stream::kStdout>);
  standard_error().set_notice_format(notice_line<Stream::kStderr>);
}

void write_operator_line(Stream stream, std::string_view text, std::string_view text_prefix,
                         std::string_view text_end, std::optional<Level> level, bool record) {
  if (!g_plain) {
    const Level line_level = level ? *level : level_of(stream, text);
    // A line left out here never reaches the writer and so is missing from its count of dropped
    // lines. Records are subject to this test too.
    if (line_level < g_format.lowest) return;
    if (g_format.json && !record) {
      // Prefix and end are left out: the object has its own time and line feed.
      writer_of(stream).write(json_line(line_level, stream, text));
      return;
    }
  }
  std::string line;
  line.reserve(text_prefix.size() + text.size() + text_end.size());
  line.append(text_prefix);
  line.append(text);
  line.append(text_end);
  writer_of(stream).write(std::move(line));
}

void write_panic(std::string_view text, std::span<const std::string> frames) {
  std::string message = "panic: ";
  message.append(text);
  std::string out;
  // A panic is written whatever the lowest level is, and its object carries no request ID.
  if (g_format.json) {
    out = json_head(Level::kFatal, Stream::kStderr);
    lib::json::append_string(out, message);
    out += ",\"stack\":[";
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (i > 0) out.push_back(',');
      lib::json::append_string(out, frames[i]);
    }
    out += "]}\n";
  } else {
    out = std::move(message);
    out += "\n\ntrace:\n";
    for (const std::string& frame : frames) (out += frame) += '\n';
  }
  standard_error().write(std::move(out));
}

}  // namespace lib::process
