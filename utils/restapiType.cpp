/*
 * Turns response bodies into JSON text and adapts endpoint functions to the server's handler type.
 * EncodeJSON picks the encoder for whichever body the variant holds, and WriteJSON sends that text
 * after the headers and status are set. The handler from MakeHTTPHandlerFn calls WriteJSON itself
 * when the endpoint returns an error, so an endpoint that succeeds must have written its own
 * answer.
 */
#include "utils/restapiType.hpp"

#include <exception>

#include "lib/json/json.hpp"
#include "lib/process/output.hpp"

namespace utils {

namespace {

void append_member(std::string& out, std::string_view key, std::string_view value) {
  lib::json::append_string(out, key);
  out.push_back(':');
  lib::json::append_string(out, value);
}

// The two members that end both envelopes, and the object's closing brace.
void append_message_and_type(std::string& out, std::string_view message, std::string_view type) {
  append_member(out, "message", message);
  out.push_back(',');
  append_member(out, "type", type);
  out.push_back('}');
}

void encode(std::string& out, const ErrorAPI& v) {
  out += "{\"errors\":[";
  for (std::size_t i = 0; i < v.Errors.size(); ++i) {
    // The comma goes before each item but the first, so an empty list gives [] and two items give
    // ["a","b"].
    if (i != 0) out.push_back(',');
    lib::json::append_string(out, v.Errors[i]);
  }
  out += "],";
  append_message_and_type(out, v.Message, v.Type);
}

void encode(std::string& out, const SuccessAPI& v) {
  out.push_back('{');
  append_message_and_type(out, v.Message, v.Type);
}

void encode(std::string& out, const ApiError& v) {
  out.push_back('{');
  append_member(out, "Error", v.Error);
  out.push_back('}');
}

}  // namespace

std::string EncodeJSON(const AnswerBody& value) {
  std::string out;
  out.reserve(128);
  // A new alternative in AnswerBody needs its own encode overload, or this call does not compile.
  std::visit([&out](const auto& v) { encode(out, v); }, value);
  out.push_back('\n');
  return out;
}

lib::Status WriteJSON(lib::http::Answer& w, int status, const AnswerBody& value) {
  namespace http = boost::beast::http;
  w.header().set(http::field::content_type, "application/json");
  w.header().set(http::field::access_control_allow_origin, "*");
  w.write_status(status);
  return w.write(EncodeJSON(value));
}

// The coroutine reads f from the closure, so the handler must outlive the awaitable it returns.
lib::http::Handler MakeHTTPHandlerFn(apiFunc f) {
  return [f = std::move(f)](const lib::http::Request& r,
                            lib::http::Answer& w) -> boost::asio::awaitable<void> {
    const lib::Status result = co_await f(w, r);
    if (result) co_return;
    const lib::Status written = WriteJSON(w, 500, ApiError{result.error().message});
    if (!written) lib::process::print_raw(written.error().message);
  };
}

}  // namespace utils
