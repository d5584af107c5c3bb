// A throw-away MongoDB-compatible server for tests (mongod when on PATH, else the project's
// FerretDB over SQLite) on a free loopback port in its own temporary directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace test {

class MongoServer {
 public:
  // Starts the server and waits until it answers a ping; throws when it does not.
  MongoServer();
  ~MongoServer();
  MongoServer(const MongoServer&) = delete;
  MongoServer& operator=(const MongoServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "mongodb://127.0.0.1:<port>/" followed by suffix (a database name and/or "?options").
  std::string uri(const std::string& suffix = "") const;
  // True when the server is FerretDB rather than mongod.
  bool is_ferretdb() const { return ferretdb_; }
  // Stops the server early, for tests of an unreachable store.
  void stop();
  // What the server wrote so far, for failure messages.
  std::string log() const;

 private:
  bool start();

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ferretdb_ = false;
};

}  // namespace test
