// Reading the process environment.
#pragma once

#include <cstdlib>
#include <string>

namespace lib {

// The variable's value, or the empty text when it is unset.
inline std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace lib
