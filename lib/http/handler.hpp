// The shape of every HTTP handler in the chain: CORS layer, router, adapters, handlers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "lib/http/answer.hpp"

namespace lib::http {

using Handler = std::function<boost::asio::awaitable<void>(const Request&, Answer&)>;

}  // namespace lib::http
