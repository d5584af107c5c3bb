// A throw-away redis-server (or sentinel) for tests: started on a free loopback port in its own
// temporary directory, with no persistence, and stopped when the fixture goes away; it can also
// be killed, frozen and started again on its port, as a crash, a hang and a recovery.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace test {

struct RedisServerConfig {
  std::string password;                  // --requirepass when not empty
  bool unix_socket = false;              // also listen on a socket in the temporary directory
  bool tls = false;                      // serve TLS only, with a fresh self-signed certificate
  bool tls_client_certificates = false;  // tls: clients must present a certificate it signed
  std::vector<std::string> extra_args;
  // Not empty: a sentinel, with these lines as its configuration file, which it rewrites.
  std::vector<std::string> sentinel_config;
};

class RedisServer {
 public:
  explicit RedisServer(RedisServerConfig config = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string socket_path() const { return (dir_ / "redis.sock").string(); }
  // The certificate the server presents (tls only); it is its own authority.
  std::string certificate_path() const { return (dir_ / "cert.pem").string(); }
  std::string key_path() const { return (dir_ / "key.pem").string(); }
  // "redis://127.0.0.1:<port>" ("rediss://localhost:<port>" with tls) followed by suffix.
  std::string url(const std::string& suffix = "") const;

  // Runs redis-cli against the server (authenticated when a password is set) and returns
  // its standard output without the final line feed.
  std::string cli(const std::vector<std::string>& args) const;
  void set(const std::string& key, const std::string& value, int db = 0) const;

  // A loopback port that nothing listens on at the moment of the call.
  static std::uint16_t free_port();

  // SIGKILL: the port refuses connections from then on.
  void kill();
  // Starts the killed server again on its port, with its configuration; false when it cannot.
  bool start_again();
  // SIGSTOP and SIGCONT: its connections stay open and nothing answers meanwhile.
  void freeze() const;
  void thaw() const;

 private:
  bool start();
  void stop();
  std::vector<std::string> cli_prefix() const;

  RedisServerConfig config_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Runs a program found on PATH with the arguments and returns its standard output; the exit
// status goes to *status when given.
std::string run_program(const std::vector<std::string>& argv, int* status = nullptr);

}  // namespace test
