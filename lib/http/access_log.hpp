// The access log layer in front of the handler chain: one record for each request the chain
// answers, and the request ID that ties a record to its answer and to what the client logged.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "lib/http/handler.hpp"

namespace lib::http {

struct AccessRecord {
  std::chrono::system_clock::time_point time;  // when the request reached the layer
  std::string_view request_id;
  std::string_view trace_id;  // empty: none, and the member is left out
  std::string_view span_id;   // empty: none, and the member is left out
  boost::asio::ip::address client;
  std::string_view method;
  std::string_view route;
  int status = 0;
  std::chrono::steady_clock::duration duration{};  // until the chain had answered
  std::size_t bytes_in = 0;                        // the request body's length
  std::size_t bytes_out = 0;                       // the answer body's length
};

// One JSON object without a line feed, its members in the order of the record:
// {"time":"2006-01-02T15:04:05.123Z","level":"info","request_id":"...","trace_id":"...",
// "span_id":"...","client":"127.0.0.1","method":"POST","route":"/account/register","status":200,
// "duration_ms":20001.234,"bytes_in":120,"bytes_out":0}
// The time is UTC, the duration in milliseconds with three decimals; a method longer than 32
// bytes is written as its first 32 bytes and "..."; texts are written by the JSON writer, so no
// byte of a request can end the line or the object, and the line is valid UTF-8 (a sequence that
// the cut split or that came invalid is U+FFFD).
std::string format_access_record(const AccessRecord& record);

struct AccessLogOptions {
  // Takes each record's line; unset: no records, and the layer reads no clock.
  std::function<void(std::string_view)> write_record;
  // The header that carries the request ID both ways. The ID is the request's header when it
  // appears once with an acceptable value (request_id.hpp), otherwise a fresh one, and the
  // answer carries it in the same header. Empty: every ID is fresh and only the records carry
  // it.
  std::string request_id_header;
  // The client address and the route label a record names; both are needed when records are
  // written.
  std::function<boost::asio::ip::address(const Request&, Answer&)> client;
  std::function<std::string_view(const Request&, const Answer&)> route;
  // The operator lines written while a request is handled name its ID (and trace ID): the rest
  // of the chain runs under a lib::process::LineContext of the request.
  bool ids_on_lines = false;
};

// `next` behind the layer; `next` itself when neither records, a request ID header nor IDs on
// the lines are asked for, so that a service without them pays nothing per request. A request whose
// handling throws has no record. When no random bytes can be had, a request that brought no
// acceptable ID has the empty ID, which no answer carries.
Handler with_access_log(AccessLogOptions options, Handler next);

}  // namespace lib::http
