// A throw-away MongoDB-compatible server for tests (mongod when on PATH, else the project's
// FerretDB over SQLite) on a free loopback port in its own temporary directory; FerretDB can also
// require credentials and answer as the one member of a replica set.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace test {

struct MongoServerOptions {
  // When set, the server refuses every command but the handshake, ping and authentication until
  // the connection has authenticated with SCRAM as this user of "admin".
  std::string username;
  std::string password;
  // When set, the server answers the handshake as the primary of this replica set.
  std::string replica_set;
  // When set, the server also listens for TLS, with a certificate for the address 127.0.0.1
  // alone, issued by a certificate authority of its own (ca_file). A client's certificate and key
  // of that authority are written beside it: "client.pem", and "client-locked.pem" whose key
  // the password "key-pass" opens (file).
  bool tls = false;
};

class MongoServer {
 public:
  // Starts the server and waits until it answers a ping; throws when it does not, and when the
  // options ask for what only FerretDB is set up for here (see with_options).
  explicit MongoServer(MongoServerOptions options = {});
  ~MongoServer();
  MongoServer(const MongoServer&) = delete;
  MongoServer& operator=(const MongoServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "mongodb://127.0.0.1:<port>/" followed by suffix (a database name and/or "?options").
  std::string uri(const std::string& suffix = "") const;
  // The same with "user:password@" before the address.
  std::string uri_as(const std::string& user, const std::string& password,
                     const std::string& suffix = "") const;
  // Whether servers with options can be started: FerretDB is the server of this machine.
  static bool with_options();
  // The TLS listener's port, and the file of the authority that issued its certificate.
  std::uint16_t tls_port() const { return tls_port_; }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::filesystem::path file(const std::string& name) const { return dir_ / name; }
  // True when the server is FerretDB rather than mongod.
  bool is_ferretdb() const { return ferretdb_; }
  // Stops the server early, for tests of an unreachable store.
  void stop();
  // What the server wrote so far, for failure messages.
  std::string log() const;

 private:
  bool start();
  // The authority's and the server's certificates and keys, made with the openssl command.
  void make_certificates() const;

  MongoServerOptions options_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  pid_t pid_ = -1;
  bool ferretdb_ = false;
};

}  // namespace test
