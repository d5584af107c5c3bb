// Which connection strings the event loops make finds for themselves, what they take from the
// string to do so (credentials, read concern, replica set, limits), and which server they send
// the finds to: the one the driver's own monitoring selects for writes (the primary of a
// replica set, a router of a sharded cluster, a standalone server), kept until the driver's
// monitoring no longer selects it or an exchange shows that it no longer serves them.
#pragma once

#include <mongoc/mongoc.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/result.hpp"
#include "lib/mongo/document.hpp"
#include "lib/mongo/scram.hpp"

namespace lib::mongo::detail {

struct Pool;

// A user who authenticates with SCRAM-SHA-256.
struct LoopCredentials {
  std::string username;
  std::string password;
  // The database that holds the user.
  std::string source;
  // The string names no mechanism: the server's hello tells which ones the user has.
  bool negotiate = false;
};

// TLS as the string asks for it: the certificate authorities and the client's own certificate
// in the context, and which of the driver's checks the string leaves on.
struct LoopTls {
  explicit LoopTls(boost::asio::ssl::context tls_context) : context(std::move(tls_context)) {}

  boost::asio::ssl::context context;
  // The certificate must name the host (off with tlsAllowInvalidHostnames,
  // tlsAllowInvalidCertificates or tlsInsecure).
  bool check_host = true;
  // The certificate's revocation is checked as the driver checks it (revocation.hpp; off with
  // tlsDisableCertificateRevocationCheck or tlsInsecure).
  bool check_revocation = true;
  // The driver asks the certificate's OCSP responder when nothing is stapled (off with
  // tlsDisableOCSPEndpointCheck).
  bool ask_responder = true;
};

// The server the loops connect to, as the driver selected it, under the route's generation at
// the time; a connection opened to it is used only while the generation stays the same, which
// changes when the driver's view of the deployment no longer selects the server.
struct LoopServer {
  // The name (or address) the driver knows it by, which its certificate must carry.
  std::string host;
  // "host:port", as the driver's descriptions of the deployment name it.
  std::string host_and_port;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  std::uint64_t generation = 0;
};

class LoopRoute {
 public:
  // How long the loops leave every find to the driver after a server refused what they asked
  // (a connection's handshake, an authentication, a find that it no longer serves).
  static constexpr std::chrono::seconds kRest{1};

  LoopRoute(std::weak_ptr<Pool> pool, std::uint64_t id);

  std::optional<LoopCredentials> credentials;
  // The read concern's level the finds carry; empty for none.
  std::string read_concern;
  // The replica set the string names; empty for none.
  std::string replica_set;
  // Null for plain TCP.
  std::shared_ptr<LoopTls> tls;
  // The string's limits on opening a connection and on one exchange; zero or less is none.
  std::chrono::milliseconds connect_limit{0};
  std::chrono::milliseconds socket_limit{0};
  // Connections of every loop together: their share of the string's pool size.
  std::size_t limit = 0;
  // How long a connection may stay idle before it is closed (maxIdleTimeMS); zero is no limit.
  std::chrono::milliseconds idle_limit{0};
  // The "client" document of each connection's handshake.
  Document client_metadata;
  // Keys the route's idle connections on each loop.
  const std::uint64_t id;
  std::atomic<std::size_t> open = 0;

  // Changes each time the selected server is given up.
  std::uint64_t generation() const { return generation_.load(); }
  // The selected server; null when none is, or while the route rests.
  std::shared_ptr<const LoopServer> server() const;
  bool resting() const;
  // Keeps a server selected under `server->generation`, unless that was given up meanwhile.
  void choose(std::shared_ptr<const LoopServer> server);
  // Gives up the server of `generation` (after its connection failed), so that the next
  // connection is opened to the server the driver selects then.
  void forget_server(std::uint64_t generation);
  // Gives it up and rests: every find goes to the driver for kRest.
  void rest(std::uint64_t generation);
  // Told each change of the driver's view of the deployment, on a monitoring thread: gives up
  // the selected server once the driver no longer selects it for writes (it stepped down, or
  // is gone), so that the next connection goes to the one the driver selects now.
  void follow(const mongoc_topology_description_t* topology);

  // Blocking, for the driver's threads: the server that the driver selects for writes, its
  // host looked up into addresses; a failure when none is selected in the string's limit, the
  // client was closed, or it is one that the loops cannot reach (a Unix socket).
  Result<LoopServer> select_server() const;

  // The keys derived from the password for this salt and count, when they were kept.
  std::optional<scram::Keys> keys(const std::string& salt, std::uint32_t iterations) const;
  void keep_keys(scram::Keys keys);

 private:
  const std::weak_ptr<Pool> pool_;
  std::atomic<std::uint64_t> generation_ = 1;
  mutable std::mutex mutex_;
  std::shared_ptr<const LoopServer> server_;
  std::chrono::steady_clock::time_point resting_until_{};
  std::optional<scram::Keys> keys_;
};

// Sets the callbacks that tell the pool's route each change of the driver's view, before the
// pool's first client is taken.
void follow_topology(Pool& pool);

// The route of a connection string whose finds the loops can make: plain TCP or TLS (its
// certificate files readable), no compression, no load balancer, no
// Unix socket, the primary as the read preference, no credentials or a user with a password of
// printable ASCII characters (which SASLprep leaves as they are) and SCRAM-SHA-256 or no
// mechanism named, and no read concern or one of "local", "majority", "available" and
// "linearizable". Null for every other string.
// The route's limit is its share of the string's connection budget (half of its maxPoolSize, or
// of the driver's default); a string whose budget is one connection leaves it to the driver.
std::shared_ptr<LoopRoute> loop_route(const mongoc_uri_t* uri, std::weak_ptr<Pool> pool);

// The string's connection budget: its maxPoolSize, or the driver's default.
std::int32_t pool_size(const mongoc_uri_t* uri);

// Lowers the string's maxPoolSize, before the driver's pool is made from it, to what the route's
// share leaves, so that the loops and the driver together stay within the budget.
void leave_rest_of_budget_to_driver(mongoc_uri_t* uri, const LoopRoute& route);

}  // namespace lib::mongo::detail
