/*
 * Routes requests over a table that registration fills and handlers made from the router share.
 * For each request the target is split, decoded and cleaned; a path that is not clean is
 * redirected, any other is searched for depth first through the table and its sub-tables. The
 * search yields a pointer to a handler stored in the table, or the router writes the answer
 * itself. Nothing locks the table.
 */
#include "lib/http/router.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "lib/http/path.hpp"

namespace lib::http {

namespace {

struct Route {
  std::string path;
  std::vector<std::string> methods;  // empty: every method
  Handler handler;
};

struct PrefixRoute {
  // Held by pointer, so that the reference prefix() returned stays valid when `routes` grows and
  // moves its entries.
  std::unique_ptr<Router> sub;
  std::shared_ptr<const Router::Table> table;  // the sub-router's table
};

}  // namespace

struct Router::Table {
  std::string path_prefix;  // prepended to every path registered here
  std::vector<std::variant<Route, PrefixRoute>> routes;
};

namespace {

struct Match {
  // Points into the table, and is valid only while the table lives and its routes do not change.
  const Handler* handler = nullptr;
  bool method_mismatch = false;  // some route's path matched but not its method
};

bool accepts(const Route& route, std::string_view method) {
  if (route.methods.empty()) return true;
  for (const std::string& allowed : route.methods) {
    if (allowed == method) return true;
  }
  return false;
}

void find_route(const Router::Table& table, std::string_view path, std::string_view method,
                Match& match) {
  for (const auto& entry : table.routes) {
    if (const auto* route = std::get_if<Route>(&entry)) {
      if (route->path != path) continue;
      if (accepts(*route, method)) {
        match.handler = &route->handler;
        return;
      }
      // The search goes on, since a later route with the same path may accept the method; a 405 is
      // answered only when none does.
      match.method_mismatch = true;
    } else {
      const auto& prefix = std::get<PrefixRoute>(entry);
      // The sub-table's prefix already includes its parents' ("/api" then "/v1" is stored as
      // "/api/v1"), so the whole path is compared and nothing is stripped on the way down.
      if (!path.starts_with(prefix.table->path_prefix)) continue;
      find_route(*prefix.table, path, method, match);
      // A prefix without a match does not end the search: later entries are still tried, and a
      // method mismatch found inside it is remembered.
      if (match.handler != nullptr) return;
    }
  }
}

boost::asio::awaitable<void> answered() { co_return; }

void not_found(Answer& w) {
  w.header().set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.write_status(404);
  (void)w.write("404 page not found\n");
}

// Routes a request; the router's own answers are written before it returns, a matched route's
// handler is returned for the caller to await.
const Handler* route(const Router::Table& root, const Request& r, Answer& w) {
  const Target target = split_target(r.target());
  const std::optional<std::string> path = percent_decode(target.path);
  if (!path) {
    w.write_status(400);
    return nullptr;
  }
  std::string clean = clean_path(*path);
  // Compared with the decoded path, so needless escapes alone cause no redirect: "/%61" is served
  // as "/a", while "/a//b" is sent to "/a/b".
  if (clean != *path) {
    std::string location(target.origin);
    location.append(encode_path(clean));
    if (!target.query.empty()) {
      location.push_back('?');
      location.append(target.query);
    }
    w.header().set(boost::beast::http::field::location, location);
    w.write_status(301);
    return nullptr;
  }
  Match match;
  find_route(root, *path, r.method_string(), match);
  if (match.handler != nullptr) return match.handler;
  if (match.method_mismatch) {
    w.write_status(405);
  } else {
    not_found(w);
  }
  return nullptr;
}

}  // namespace

Router::Router() : table_(std::make_shared<Table>()) {}
// A moved-from router has no table, so it must be assigned to before it is used again.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

Router& Router::prefix(std::string path_prefix) {
  auto sub = std::make_unique<Router>();
  sub->table_->path_prefix = table_->path_prefix + path_prefix;
  Router& result = *sub;
  // The same table, not a copy: routes added later through the returned sub-router are found too.
  std::shared_ptr<const Table> table = sub->table_;
  table_->routes.emplace_back(PrefixRoute{std::move(sub), std::move(table)});
  return result;
}

void Router::handle(std::string path, std::vector<std::string> methods, Handler handler) {
  // Plain concatenation, with no slash put between: prefix "/api" and path "users" register
  // "/apiusers".
  table_->routes.emplace_back(
      Route{table_->path_prefix + path, std::move(methods), std::move(handler)});
}

void Router::handle_any_method(std::string path, Handler handler) {
  handle(std::move(path), {}, std::move(handler));
}

Handler Router::handler() const {
  // Owning the table keeps its routes and sub-routers alive after the router itself is gone.
  return [table = std::shared_ptr<const Table>(table_)](const Request& r, Answer& w) {
    const Handler* matched = route(*table, r, w);
    // The matched handler's awaitable is passed on without being awaited, so the caller must keep
    // this handler, and with it the table, alive until it completes.
    return matched != nullptr ? (*matched)(r, w) : answered();
  };
}

}  // namespace lib::http
