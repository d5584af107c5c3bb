// The request router: routes matched on the exact clean path and the method, tried in the order
// they were registered, path-prefix sub-routers, and the router's own 301, 404 and 405 answers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/http/handler.hpp"

namespace lib::http {

class Router {
 public:
  Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  ~Router();

  // A sub-router tried for every path that begins with `path_prefix` (also when further
  // letters follow directly). Its routes are registered with paths relative to the prefix.
  // The sub-router lives as long as this router or a handler made from it.
  Router& prefix(std::string path_prefix);

  // A route for the whole path `path` (after this router's prefix) and one of `methods`,
  // compared exactly, case included.
  void handle(std::string path, std::vector<std::string> methods, Handler handler);

  // A route for the whole path `path` that accepts every method.
  void handle_any_method(std::string path, Handler handler);

  // The handler that routes a request. It shares the route table with this router, so every
  // route must be registered before the first request is served.
  Handler handler() const;

  struct Table;

 private:
  std::shared_ptr<Table> table_;
};

}  // namespace lib::http
