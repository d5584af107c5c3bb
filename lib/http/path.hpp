// Request paths for routing: splitting a request target, percent-decoding its path, the clean
// form that routes are matched against, and re-encoding a clean path for a redirect.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lib::http {

// The parts of a request target, as views into it. An absolute-form target
// ("http://host/p?q") keeps its scheme and authority in `origin`; an origin-form target
// ("/p?q") has an empty one. `query` excludes the "?".
struct Target {
  std::string_view origin;
  std::string_view path;
  std::string_view query;
};

Target split_target(std::string_view target);

// Resolves every "%XX" escape; "+" stays as it is. Nothing when a "%" is not followed by two
// hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view raw_path);

// The clean form of a decoded path: "/" for an empty path, a leading "/" added, runs of "/"
// joined, "." elements dropped, each ".." dropped with the element before it (at the root, on
// its own), and a trailing "/" kept when the path had one.
std::string clean_path(std::string_view path);

// A decoded path written for a URI: every byte outside the characters a path segment may hold
// unescaped (letters, digits, "-._~!$&'()*+,;=:@") and "/" becomes "%XX".
std::string encode_path(std::string_view path);

}  // namespace lib::http
