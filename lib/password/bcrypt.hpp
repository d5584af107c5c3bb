// bcrypt password hashing (version 2a) through the system's crypt library, with a fresh salt
// from the secure random source for every hash.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/operation_observer.hpp"
#include "lib/core/result.hpp"

namespace lib::password {

inline constexpr int kDefaultCost = 10;
inline constexpr std::size_t kMaxPasswordBytes = 72;

// Whether the hasher refuses the password outright: longer than 72 bytes (it is never cut), or
// holding a zero byte, at which the hasher would silently end it.
bool refused(std::string_view password);

// The 60-character "$2a$<cost>$<salt><hash>" text, or a failure for a refused password.
Result<std::string> hash(std::string_view password, int cost = kDefaultCost);

// Whether password matches a bcrypt hash text, compared in constant time.
bool verify(std::string_view password, const std::string& hash_text);

// Told the duration of every bcrypt computation ("hash" or "verify"; failed when the crypt
// library refused). Set once before hashing starts, from one thread.
void set_observer(OperationObserver observer);

}  // namespace lib::password
