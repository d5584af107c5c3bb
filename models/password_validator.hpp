// The service's own rule "customPassword": a password needs a symbol and a number character.
#pragma once

#include <string_view>

namespace models {

// True when the text holds at least one of the 31 ASCII symbols !@#$%^&*()-_=+[]{}|;:'"<>,.?/~`
// and at least one character of Unicode general category N (Nd, Nl, No); an invalid UTF-8 byte
// counts as U+FFFD. The space and the backslash are not symbols.
bool PasswordValidator(std::string_view field_text);

}  // namespace models
