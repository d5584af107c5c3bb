#include "lib/core/mask.hpp"

#include <algorithm>
#include <cctype>

namespace lib {

namespace {

std::string mask_user_information(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority_begin = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority_begin);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const std::string_view authority = url.substr(authority_begin, authority_end - authority_begin);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_begin + colon + 1));
  out += kPasswordMask;
  out += url.substr(authority_begin + at);
  return out;
}

// "password", "sentinel_password", "tlsCertificateKeyFilePassword": any name ending in it.
bool names_a_password(std::string_view name) {
  constexpr std::string_view kPassword = "password";
  if (name.size() < kPassword.size()) return false;
  const std::string_view end = name.substr(name.size() - kPassword.size());
  return std::equal(end.begin(), end.end(), kPassword.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

// The query runs from the first "?" to the fragment's "#"; its parameters are split at "&".
std::string mask_query(std::string url) {
  const std::size_t query_end = std::min(url.find('#'), url.size());
  const std::size_t query_begin = url.find('?');
  if (query_begin >= query_end) return url;
  std::string out = url.substr(0, query_begin + 1);
  std::string_view query =
      std::string_view(url).substr(query_begin + 1, query_end - query_begin - 1);
  while (true) {
    const std::size_t amp = std::min(query.find('&'), query.size());
    const std::string_view param = query.substr(0, amp);
    const std::size_t equals = param.find('=');
    if (equals != std::string_view::npos && names_a_password(param.substr(0, equals))) {
      out += param.substr(0, equals + 1);
      out += kPasswordMask;
    } else {
      out += param;
    }
    if (amp == query.size()) break;
    out += '&';
    query.remove_prefix(amp + 1);
  }
  out += std::string_view(url).substr(query_end);
  return out;
}

}  // namespace

std::string mask_url_password(std::string_view url) {
  return mask_query(mask_user_information(url));
}

std::string mask_email(std::string_view address) {
  const std::size_t at = address.rfind('@');
  const std::string_view local = address.substr(0, at);
  std::string masked;
  if (!local.empty()) {
    // The whole first character, so that a multi-byte one is not cut.
    std::size_t first = 1;
    while (first < local.size() && (static_cast<unsigned char>(local[first]) & 0xC0) == 0x80) {
      ++first;
    }
    masked.append(local.substr(0, first));
  }
  masked.append("***");
  if (at != std::string_view::npos) masked.append(address.substr(at));
  return masked;
}

}  // namespace lib
