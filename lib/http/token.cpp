/*
 * Compares against fixed ASCII ranges, independent of locale; empty text is refused explicitly
 * because all_of would accept it.
 */
#include "lib/http/token.hpp"

#include <algorithm>

namespace lib::http {

bool is_token_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

}  // namespace lib::http
