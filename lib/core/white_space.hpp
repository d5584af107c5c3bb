// The Unicode White_Space property and trimming by it: a typed passcode and the configured CORS
// header and method names are trimmed by this one rule.
#pragma once

#include <string_view>

namespace lib {

// True for the White_Space code points: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t code_point);

// The text without leading and trailing white space. Bytes that begin no valid UTF-8 sequence
// are not white space and stop the trimming.
std::string_view trim_white_space(std::string_view text);

}  // namespace lib
