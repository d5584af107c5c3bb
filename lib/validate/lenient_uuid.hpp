// The lenient UUID rule of the verification endpoints: the four accepted spellings, chosen by
// length, with no check of version or variant bits. The registration request's "uuid" rule is
// the strict one, in strict_uuid.hpp.
#pragma once

#include <string>
#include <string_view>

namespace lib::validate {

// Passes, by length in bytes and without trimming:
//  36: hex digits with "-" as the 9th, 14th, 19th and 24th characters;
//  38: any first and last character around the 36-character form (braces by convention);
//  45: "urn:uuid:" in any letter case followed by the 36-character form;
//  32: 32 hex digits.
// Hex digits are 0-9, a-f and A-F.
bool is_lenient_uuid(std::string_view text);

// Whether a and b name the same UUID, each in any of the spellings above (letter case, braces,
// prefix and hyphens do not count); a text that is no such spelling equals only itself, byte
// for byte.
bool same_lenient_uuid(std::string_view a, std::string_view b);

}  // namespace lib::validate
