// The "email" rule: whether a whole text is one address made of a local part, "@" and a domain,
// with nothing before or after.
#pragma once

#include <cstddef>
#include <string_view>

namespace lib::validate {

// The longest address that mail transport carries (RFC 5321), in bytes.
inline constexpr std::size_t kMaxEmailBytes = 254;

// At most kMaxEmailBytes bytes. The local part is a dot-atom or a quoted string (folds allowed
// inside); the text divides at its last "@"; the domain needs a "." between a letter-digit and a
// letter and must end with a letter, one final "." aside. Characters U+00A0-U+D7FF, U+F900-U+FDCF
// and U+FDF0-U+FFEF count as letters; an invalid UTF-8 byte fails.
bool is_email(std::string_view text);

}  // namespace lib::validate
