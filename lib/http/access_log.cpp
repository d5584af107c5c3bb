/*
 * Wraps a handler so that each request gets an ID, may run with that ID attached to its executor,
 * and may leave one JSON line behind. with_access_log puts the options and the next handler into
 * one shared, constant Layer, and serve takes each request through it. The ID is chosen first,
 * since the answer's header, the line context and the record all use it. The record is built last,
 * from the answer as the chain left it.
 */
#include "lib/http/access_log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <memory>
#include <utility>

#include "lib/async/scoped_executor.hpp"
#include "lib/core/clock.hpp"
#include "lib/core/result.hpp"
#include "lib/http/request_id.hpp"
#include "lib/http/trace_ids.hpp"
#include "lib/json/json.hpp"
#include "lib/process/line_context.hpp"

namespace lib::http {

namespace {

void append_text(std::string& out, std::string_view key, std::string_view value) {
  lib::json::append_string(out, key);
  out.push_back(':');
  lib::json::append_string(out, value);
}

// A method is a short word; a longer one is written as its first bytes and "...", so that a
// client cannot make each of its records kilobytes long. The request ID needs no cut: an
// acceptable one is at most 128 characters and any other is replaced by a fresh one.
constexpr std::size_t kMethodShown = 32;

// A value of exactly `shown` bytes stays whole; with a limit of 32, one of 33 bytes comes out as
// 35, dots included.
void append_cut(std::string& out, std::string_view key, std::string_view value, std::size_t shown) {
  if (value.size() <= shown) {
    append_text(out, key, value);
    return;
  }
  std::string cut(value.substr(0, shown));
  cut += "...";
  append_text(out, key, cut);
}

void append_count(std::string& out, std::string_view key, std::size_t value) {
  lib::json::append_string(out, key);
  out.push_back(':');
  out += std::to_string(value);
}

// Works in whole microseconds, dropping anything finer, and pads the remainder to three digits:
// 20001234 gives "20001.234" and 5 gives "0.005". The duration must not be negative, or the
// remainder would carry a sign of its own.
std::string milliseconds_text(std::chrono::steady_clock::duration duration) {
  const long long micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", micros / 1000, micros % 1000);
  return text;
}

// Shared by all requests of one handler and constant, so whatever belongs to a single request
// lives in serve's coroutine frame instead.
struct Layer {
  AccessLogOptions options;
  Handler next;

  std::string request_id(const Request& request) const {
    const std::string& header = options.request_id_header;
    // A header sent twice offers no single ID, so it is treated like a missing one and a fresh ID
    // is made.
    if (!header.empty() && request.count(header) == 1) {
      const std::string_view offered = request[header];
      if (acceptable_request_id(offered)) return std::string(offered);
    }
    Result<std::string> fresh = new_request_id();
    return fresh ? std::move(*fresh) : std::string();
  }
};

using LineContextExecutor =
    lib::async::ScopedExecutor<lib::process::LineContextScope, lib::process::LineContext>;

// The rest of the chain, under the request's IDs when the lines are to name them.
boost::asio::awaitable<void> next_with_ids(const Layer& layer, const Request& request,
                                           Answer& answer, const std::string& id) {
  if (!layer.options.ids_on_lines) {
    co_await layer.next(request, answer);
    co_return;
  }
  auto context = std::make_shared<const lib::process::LineContext>(
      lib::process::LineContext{id, trace_ids_of(request).trace_id});
  // The new executor wraps the current one, so the chain still runs where the request did. Its
  // copies share the one context.
  const LineContextExecutor executor(co_await boost::asio::this_coro::executor, std::move(context));
  boost::asio::awaitable<void> chain = layer.next(request, answer);
  // A plain co_await would keep the chain on the caller's executor; co_spawn is what moves it to
  // the wrapping one. With use_awaitable, an exception from the chain is thrown again at the
  // co_await below and so leaves serve before its record is written.
  boost::asio::awaitable<void> spawned =
      boost::asio::co_spawn(executor, std::move(chain), boost::asio::use_awaitable);
  co_await std::move(spawned);
}

boost::asio::awaitable<void> serve(const Layer& layer, const Request& request, Answer& answer) {
  const std::string id = layer.request_id(request);
  if (!layer.options.request_id_header.empty() && !id.empty()) {
    answer.header().set(layer.options.request_id_header, id);
  }
  if (!layer.options.write_record) {
    co_await next_with_ids(layer, request, answer, id);
    co_return;
  }
  // The system clock dates the record, while the steady clock measures the duration, so setting
  // the system time during a request cannot distort it.
  const auto time = std::chrono::system_clock::now();
  const auto started = std::chrono::steady_clock::now();
  co_await next_with_ids(layer, request, answer, id);
  const TraceIds trace = trace_ids_of(request);
  // Built only after the chain has finished, because status, body length, client and route are
  // taken from the finished answer. The record merely borrows its texts, so `id` and `trace` have
  // to outlive the formatting call.
  const AccessRecord record{
      .time = time,
      .request_id = id,
      .trace_id = trace.trace_id,
      .span_id = trace.span_id,
      .client = layer.options.client(request, answer),
      .method = request.method_string(),
      .route = layer.options.route(request, answer),
      .status = answer.status(),
      .duration = std::chrono::steady_clock::now() - started,
      .bytes_in = request.body().size(),
      .bytes_out = answer.body().size(),
  };
  layer.options.write_record(format_access_record(record));
}

}  // namespace

std::string format_access_record(const AccessRecord& record) {
  std::string out;
  out.reserve(256);
  out.push_back('{');
  append_text(out, "time", clock::utc_millis(record.time));
  out += ",\"level\":\"info\",";
  append_text(out, "request_id", record.request_id);
  out.push_back(',');
  // Each optional member brings its own trailing comma, so leaving one out never leaves two commas
  // in a row; "client" always follows.
  if (!record.trace_id.empty()) {
    append_text(out, "trace_id", record.trace_id);
    out.push_back(',');
  }
  if (!record.span_id.empty()) {
    append_text(out, "span_id", record.span_id);
    out.push_back(',');
  }
  append_text(out, "client", record.client.to_string());
  out.push_back(',');
  append_cut(out, "method", record.method, kMethodShown);
  out.push_back(',');
  append_text(out, "route", record.route);
  out += ",\"status\":";
  out += std::to_string(record.status);
  out += ",\"duration_ms\":";
  out += milliseconds_text(record.duration);
  out.push_back(',');
  append_count(out, "bytes_in", record.bytes_in);
  out.push_back(',');
  append_count(out, "bytes_out", record.bytes_out);
  out.push_back('}');
  return out;
}

Handler with_access_log(AccessLogOptions options, Handler next) {
  if (!options.write_record && options.request_id_header.empty() && !options.ids_on_lines) {
    return next;
  }
  auto layer = std::make_shared<const Layer>(Layer{std::move(options), std::move(next)});
  // serve receives references to the layer, request and answer, so the request, the answer and a
  // copy of this handler must stay alive until the returned awaitable has finished.
  return [layer](const Request& request, Answer& answer) { return serve(*layer, request, answer); };
}

}  // namespace lib::http
