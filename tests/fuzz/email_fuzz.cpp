// Fuzzes the "email" rule: no input may crash it, and three properties must hold for every
// input (a trailing line feed always fails; one final "." is optional within the length limit;
// nothing longer than the limit passes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/validate/email.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool ok = lib::validate::is_email(text);
  if (lib::validate::is_email(text + "\n")) std::abort();
  if (ok && text.size() > lib::validate::kMaxEmailBytes) std::abort();
  if (ok && text.size() < lib::validate::kMaxEmailBytes &&
      lib::validate::is_email(text + ".") != (text.back() != '.')) {
    std::abort();
  }
  return 0;
}
