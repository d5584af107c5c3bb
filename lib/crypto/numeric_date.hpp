// Numeric dates of token claims: a JSON number of seconds since the Unix epoch, read as whole
// seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lib::crypto {

// Reads a JSON number literal ("-"? int ("." digits)? (("e"|"E") ("+"|"-")? digits)?) and
// rounds it down to a whole number, toward minus infinity, computed on the decimal digits so
// no binary rounding can carry a fraction into the next second. Values beyond the 64-bit range
// saturate at its ends. nullopt when the text is not exactly such a literal.
std::optional<std::int64_t> floor_number_literal(std::string_view literal);

}  // namespace lib::crypto
