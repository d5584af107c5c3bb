// Hides the passwords of a URL, the one of its user information ("scheme://user:password@host")
// and the values of query parameters whose names end in "password" (in any case), so that a URL
// or connection string can be shown to an operator; and e-mail addresses shown with most of
// their local part hidden.
#pragma once

#include <string>
#include <string_view>

namespace lib {

inline constexpr std::string_view kPasswordMask = "xxxxx";

std::string mask_url_password(std::string_view url);

// The first character of the local part, "***", then "@" and the domain ("a***@example.com"):
// enough for an operator to find the address, not enough to read it from a log. Text without
// "@" keeps its first character alone.
std::string mask_email(std::string_view address);

}  // namespace lib
