// A handler whose answer the request scripts, for the tests of the layers in front of the
// handlers (metrics, the access log): it takes as long and answers with the status that the
// request's headers ask for.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>

#include "lib/http/answer.hpp"

namespace test {

// Waits the milliseconds that "X-Wait" asks for, then answers with the status that "X-Status"
// asks for (200 without one) and no body.
inline boost::asio::awaitable<void> ScriptedAnswer(const lib::http::Request& r,
                                                   lib::http::Answer& w) {
  if (const auto wait = r.find("X-Wait"); wait != r.end()) {
    boost::asio::steady_timer timer(
        co_await boost::asio::this_coro::executor,
        std::chrono::milliseconds(std::stoi(std::string(wait->value()))));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  const auto status = r.find("X-Status");
  w.write_status(status == r.end() ? 200 : std::stoi(std::string(status->value())));
}

}  // namespace test
