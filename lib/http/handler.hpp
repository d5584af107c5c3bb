// The shape of every HTTP handler in the chain: CORS layer, router, adapters, handlers.
//
// The awaitable a handler returns refers to the handler as well as to the request and the
// answer: whoever calls it keeps all three until the awaitable is done. The layers' coroutines
// therefore hold no share of the handler that they would count up and down per request, on a
// counter that every event loop would write.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "lib/http/answer.hpp"

namespace lib::http {

using Handler = std::function<boost::asio::awaitable<void>(const Request&, Answer&)>;

}  // namespace lib::http
