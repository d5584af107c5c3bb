// The CORS layer in front of the router: answers every OPTIONS request itself (preflights from
// allowed origins, an empty answer for the rest) and marks other requests from allowed origins.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/http/handler.hpp"

namespace lib::cors {

struct Options {
  // Matched byte for byte against the request's "Origin"; a "*" entry allows every non-empty
  // origin. An empty list allows none.
  std::vector<std::string> allowed_origins;
  // Accepted in addition to "Accept", "Accept-Language", "Content-Language" and "Origin".
  std::vector<std::string> allowed_headers;
  // Replaces the default list "GET", "HEAD", "POST"; an empty list allows no preflight.
  std::vector<std::string> allowed_methods;
};

class Layer {
 public:
  // Normalises the configured lists once: origins verbatim (or the single "*"), header names
  // trimmed and canonicalised, methods trimmed and upper-cased, empties and repeats dropped.
  explicit Layer(const Options& options);

  // A handler that applies the layer and passes the requests it does not answer to next.
  http::Handler wrap(http::Handler next) const;

  // The normalised configuration; defined beside the layer's code.
  struct Settings;

 private:
  std::shared_ptr<const Settings> settings_;
};

}  // namespace lib::cors
