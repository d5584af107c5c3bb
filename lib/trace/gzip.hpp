// Gzip compression of an export body, for collectors that take "Content-Encoding: gzip".
#pragma once

#include <string>
#include <string_view>

#include "lib/core/result.hpp"

namespace lib::trace {

Result<std::string> gzip(std::string_view bytes);

}  // namespace lib::trace
