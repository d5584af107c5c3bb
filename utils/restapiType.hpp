// The response envelope, the response writer and the handler adapter shared by every endpoint.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "lib/core/result.hpp"
#include "lib/http/answer.hpp"
#include "lib/http/handler.hpp"

namespace utils {

struct ErrorAPI {
  std::vector<std::string> Errors;  // "errors"
  std::string Message;              // "message"
  std::string Type;                 // "type"
};

struct SuccessAPI {
  std::string Message;  // "message"
  std::string Type;     // "type"
};

struct ApiError {
  std::string Error;  // "Error"
};

// What a check hands back to its caller to write: the status and the body.
struct ResponseError {
  int Code = 0;
  ErrorAPI Err;
};

using AnswerBody = std::variant<ErrorAPI, SuccessAPI, ApiError>;

// The compact JSON form of a body, with its trailing line feed.
std::string EncodeJSON(const AnswerBody& value);

// Sets "Content-Type" and "Access-Control-Allow-Origin", commits the status and writes the
// encoded body in one piece.
lib::Status WriteJSON(lib::http::Answer& w, int status, const AnswerBody& value);

// The shape of every handler: a returned error becomes the adapter's 500 answer.
using apiFunc = std::function<boost::asio::awaitable<lib::Status>(lib::http::Answer&,
                                                                  const lib::http::Request&)>;

lib::http::Handler MakeHTTPHandlerFn(apiFunc f);

}  // namespace utils
