// How long a request waits on one store call: 2 seconds for the registration checks, 5 seconds
// on the verification paths, where a per-address lock may be held across the call.
#pragma once

#include <chrono>

#include "lib/async/blocking.hpp"

namespace utils {

inline lib::async::Deadline RegistrationDeadline() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(2);
}

inline lib::async::Deadline VerificationDeadline() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(5);
}

}  // namespace utils
