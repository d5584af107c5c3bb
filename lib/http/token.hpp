// HTTP's token grammar, which header names and methods follow: letters, digits and
// "!#$%&'*+-.^_`|~".
#pragma once

#include <string_view>

namespace lib::http {

bool is_token_char(char c);

// A non-empty text of token characters only.
bool is_token(std::string_view text);

}  // namespace lib::http
