// The syntax check of a UUID text: the four accepted spellings, chosen by length, with no
// check of version or variant bits.
#pragma once

#include <string_view>

namespace lib::crypto {

// Passes, by length in bytes and without trimming:
//  36: hex digits with "-" as the 9th, 14th, 19th and 24th characters;
//  38: any first and last character around the 36-character form (braces by convention);
//  45: "urn:uuid:" in any letter case followed by the 36-character form;
//  32: 32 hex digits.
// Hex digits are 0-9, a-f and A-F.
bool uuid_syntax_ok(std::string_view text);

}  // namespace lib::crypto
