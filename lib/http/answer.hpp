// The HTTP answer a handler builds: headers that may change until the first status is sent, a
// status fixed by the first one, and a body that later writes append to; and the connection the
// request came on, as far as a handler may see it.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "lib/core/result.hpp"
#include "lib/http/peer.hpp"

namespace lib::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

class Answer {
 public:
  // An answer to a request that came on no connection: its peer is detached_peer().
  Answer() = default;
  // An answer to a request that came on the peer's connection, which outlives the answer.
  explicit Answer(Peer& peer) : peer_(&peer) {}

  Peer& peer() { return *peer_; }

  // Headers of the answer; changes after the status is committed never reach the client.
  boost::beast::http::fields& header() { return committed_ ? late_header_ : header_; }

  // Commits the status and the headers. A second call is ignored and logged as a warning
  // through the process logger.
  void write_status(int status);

  // Appends body bytes, committing status 200 first when nothing was committed yet.
  Status write(std::string_view bytes);

  // Which route took the request, for layers in front of the router such as request metrics:
  // 0 until a route's handler sets it, otherwise the number that layer gave the route.
  void set_route(unsigned route) { route_ = route; }
  unsigned route() const { return route_; }

  bool committed() const { return committed_; }
  int status() const { return committed_ ? status_ : 200; }
  const boost::beast::http::fields& committed_header() const { return header_; }
  const std::string& body() const { return body_; }

  // Hand the committed headers and the body over to the server once the handler chain has
  // returned, so that neither is copied into the response.
  boost::beast::http::fields release_header() { return std::move(header_); }
  std::string release_body() { return std::move(body_); }

 private:
  Peer* peer_ = &detached_peer();
  boost::beast::http::fields header_;
  boost::beast::http::fields late_header_;
  std::string body_;
  int status_ = 200;
  unsigned route_ = 0;
  bool committed_ = false;
};

}  // namespace lib::http
