#include "lib/cors/cors.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <string_view>
#include <utility>

#include "lib/core/utf8.hpp"
#include "lib/core/white_space.hpp"
#include "lib/http/token.hpp"

namespace lib::cors {

namespace {

using boost::beast::http::field;

constexpr std::array<std::string_view, 4> kAlwaysAccepted = {"Accept", "Accept-Language",
                                                             "Content-Language", "Origin"};
// Requests with these methods need no permission by name, so the answer does not name them.
constexpr std::array<std::string_view, 3> kSimpleMethods = {"GET", "HEAD", "POST"};

// "content-TYPE" becomes "Content-Type". A text that is no valid header name is left as it is,
// so it can only match a configured name written the same way.
std::string canonical_header(std::string_view name) {
  std::string out(name);
  if (!http::is_token(out)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

std::string upper_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decode(text, pos);
    if (d.valid) {
      utf8::append(out, static_cast<char32_t>(
                            utf8proc_toupper(static_cast<utf8proc_int32_t>(d.code_point))));
    } else {
      out.push_back(text[pos]);
    }
    pos += d.length;
  }
  return out;
}

template <class List>
bool contains(const List& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The entry of a list of canonical names that a requested name stands for: a valid header name
// in any case, anything else only written the same way. Null when none.
template <class List>
const typename List::value_type* find_header(const List& canonical, std::string_view requested) {
  const bool token = http::is_token(requested);
  for (const auto& name : canonical) {
    if (token ? boost::beast::iequals(name, requested) : name == requested) return &name;
  }
  return nullptr;
}

}  // namespace

struct Layer::Settings {
  std::vector<std::string> origins;
  bool any_origin = false;
  std::vector<std::string> headers;
  std::vector<std::string> methods;

  explicit Settings(const Options& options) {
    if (contains(options.allowed_origins, "*")) {
      origins = {"*"};
      any_origin = true;
    } else {
      origins = options.allowed_origins;
    }
    headers.assign(kAlwaysAccepted.begin(), kAlwaysAccepted.end());
    for (const std::string& configured : options.allowed_headers) {
      std::string name = canonical_header(trim_white_space(configured));
      if (!name.empty() && !contains(headers, name)) headers.push_back(std::move(name));
    }
    for (const std::string& configured : options.allowed_methods) {
      std::string method = upper_case(trim_white_space(configured));
      if (!method.empty() && !contains(methods, method)) methods.push_back(std::move(method));
    }
  }

  bool origin_allowed(std::string_view request_origin) const {
    return !request_origin.empty() && (any_origin || contains(origins, request_origin));
  }

  void set_common_headers(std::string_view request_origin, http::Answer& answer) const {
    if (origins.size() > 1) answer.header().set(field::vary, "Origin");
    answer.header().set(field::access_control_allow_origin, any_origin ? "*" : request_origin);
  }

  void preflight(const http::Request& request, std::string_view request_origin,
                 http::Answer& answer) const {
    const auto requested_method = request.find(field::access_control_request_method);
    if (requested_method == request.end()) return answer.write_status(400);
    const std::string_view method = requested_method->value();
    if (!contains(methods, method)) return answer.write_status(405);

    // The requested names are matched where they stand, and the answer names them as
    // configured, which is their canonical form.
    std::string accepted;
    std::string_view rest = request[field::access_control_request_headers];
    for (bool more = true; more;) {
      const std::size_t comma = rest.find(',');
      more = comma != std::string_view::npos;
      const std::string_view requested = trim_white_space(rest.substr(0, comma));
      if (more) rest.remove_prefix(comma + 1);
      if (requested.empty() || find_header(kAlwaysAccepted, requested)) continue;
      const std::string* name = find_header(headers, requested);
      if (name == nullptr) return answer.write_status(403);
      if (!accepted.empty()) accepted += ',';
      accepted += *name;
    }

    if (!accepted.empty()) answer.header().set(field::access_control_allow_headers, accepted);
    if (!contains(kSimpleMethods, method))
      answer.header().set(field::access_control_allow_methods, method);
    set_common_headers(request_origin, answer);
    answer.write_status(200);
  }

  // Applies the layer; true when the request goes on to the next handler.
  bool before(const http::Request& request, http::Answer& answer) const {
    const std::string_view request_origin = request[field::origin];
    const bool is_options = request.method_string() == "OPTIONS";
    // Not allowed: an OPTIONS request ends here with nothing written, anything else passes on
    // untouched.
    if (!origin_allowed(request_origin)) return !is_options;
    if (is_options) {
      preflight(request, request_origin, answer);
      return false;
    }
    set_common_headers(request_origin, answer);
    return true;
  }
};

namespace {

struct Chain {
  std::shared_ptr<const Layer::Settings> settings;
  http::Handler next;
};

boost::asio::awaitable<void> serve(const Chain& chain, const http::Request& request,
                                   http::Answer& answer) {
  if (chain.settings->before(request, answer)) co_await chain.next(request, answer);
}

}  // namespace

Layer::Layer(const Options& options) : settings_(std::make_shared<const Settings>(options)) {}

http::Handler Layer::wrap(http::Handler next) const {
  auto chain = std::make_shared<const Chain>(Chain{settings_, std::move(next)});
  return [chain](const http::Request& request, http::Answer& answer) {
    return serve(*chain, request, answer);
  };
}

}  // namespace lib::cors
