// Hides the passwords of a URL, the one of its user information ("scheme://user:password@host")
// and the values of query parameters whose names end in "password" (in any case), so that a URL
// or connection string can be shown to an operator.
#pragma once

#include <string>
#include <string_view>

namespace lib {

inline constexpr std::string_view kPasswordMask = "xxxxx";

std::string mask_url_password(std::string_view url);

}  // namespace lib
