// Hexadecimal digits: reading one in either letter case, and writing bytes in lower case.
#pragma once

#include <string>
#include <string_view>

namespace lib {

// The value 0 to 15 of a hexadecimal digit ("0"-"9", "a"-"f", "A"-"F"); -1 for any other byte.
int hex_digit_value(char c);

// Each byte as two lower-case hexadecimal digits, high half first.
std::string hex_lower(std::string_view bytes);

}  // namespace lib
