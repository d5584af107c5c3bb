// The verification secret shared with the verification issuer, read from the process
// environment before anything else runs.
#pragma once

#include <string>

namespace utils {

// Holds EMAIL_VERIFY_SECRET as it stood in the process environment at process initialisation
// (before ".env" is loaded), or the empty text.
extern const std::string serect;

}  // namespace utils
