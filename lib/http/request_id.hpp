// Request IDs, which tie an answer and its access record to what a client or a proxy in front
// logged: one a client offers is taken only in a form that is safe in any log and header, any
// other is replaced by a fresh one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/core/result.hpp"

namespace lib::http {

inline constexpr std::size_t kMaxRequestIdLength = 128;

// 1 to kMaxRequestIdLength characters, each a letter, a digit, '.', '_' or '-'.
bool acceptable_request_id(std::string_view id);

// 16 random bytes in lower-case hexadecimal; the failure when the generator has none.
Result<std::string> new_request_id();

}  // namespace lib::http
