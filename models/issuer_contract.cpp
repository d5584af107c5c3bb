/*
 * Builds record keys and key texts by plain joining, with no trimming, case change or escaping, so
 * the same key results only from byte-identical inputs.
 */
#include "models/issuer_contract.hpp"

namespace models {

std::string PasscodeRecordKey(std::string_view email) {
  std::string key(kPasscodeKeyPrefix);
  key += email;
  return key;
}

// Counter 7 ends the key in ":7", so a record with another counter gets a separate key.
std::string PasscodeAttemptKey(std::string_view email, std::uint64_t counter) {
  std::string key(kAttemptKeyPrefix);
  key += email;
  key += ':';
  key += std::to_string(counter);
  return key;
}

std::string PasscodeFailureKey(std::string_view email) {
  std::string key(kFailureKeyPrefix);
  key += email;
  return key;
}

std::string LinkTokenKey(std::string_view secret, std::string_view uuid) {
  std::string key(secret);
  key += uuid;
  return key;
}

std::string PasscodeKeyText(std::string_view secret, std::string_view uuid,
                            std::string_view email) {
  std::string key(secret);
  key += uuid;
  key += email;
  return key;
}

}  // namespace models
