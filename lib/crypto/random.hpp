// Random bytes from OpenSSL's generator, which the system's secure random source seeds: for
// values that others must not guess or repeat, such as request IDs.
#pragma once

#include <cstddef>
#include <string>

#include "lib/core/result.hpp"

namespace lib::crypto {

// `count` random bytes; the failure, with OpenSSL's reason, when the generator has none to give.
Result<std::string> random_bytes(std::size_t count);

}  // namespace lib::crypto
