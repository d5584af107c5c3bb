// The registration endpoint behind POST /account/register.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "lib/core/result.hpp"
#include "lib/http/answer.hpp"

namespace controler {

// Validates, checks existence and the resend limit, writes the pre-user, prints the count and
// the time, waits 20 seconds and ends with the empty answer; refusals are answered at once.
boost::asio::awaitable<lib::Status> RegisterNewAccount(lib::http::Answer& w,
                                                       const lib::http::Request& r);

}  // namespace controler
