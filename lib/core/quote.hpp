// Quoting of texts inside error messages: double quotes around the text, backslash escapes
// for quotes, backslashes, control and non-printable characters, "\xNN" for invalid bytes.
#pragma once

#include <string>
#include <string_view>

namespace lib {

std::string quote(std::string_view text);

}  // namespace lib
