/*
 * Tests each of exactly 36 bytes by its offset: a hyphen at 8, 13, 18 and 23, a lower-case hex
 * digit elsewhere.
 */
#include "lib/validate/strict_uuid.hpp"

#include <cstddef>

namespace lib::validate {

bool is_strict_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace lib::validate
