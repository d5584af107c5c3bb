// The strict UUID rule, the validator's "uuid": the lower-case 8-4-4-4-12 hexadecimal form, 36
// characters exactly. The verification endpoints use the lenient one, in lenient_uuid.hpp.
#pragma once

#include <string_view>

namespace lib::validate {

// Upper-case digits, braces, prefixes and the form without hyphens fail; version and variant
// digits are not examined.
bool is_strict_uuid(std::string_view text);

}  // namespace lib::validate
