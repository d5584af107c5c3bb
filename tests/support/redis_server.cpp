/*
 * Runs redis-server as a child process and talks to it through redis-cli, another child run to its
 * end per command. The constructor prepares the directory, certificate and sentinel file, then
 * tries ports until start() gets a PONG. The later calls share port_, which outlives kill() so
 * that start_again() can reuse it, and pid_, which is -1 while no server is there to signal or
 * reap.
 */
#include "tests/support/redis_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace test {

namespace {

// The pointers lead into args, which must outlive them unchanged; execvp needs the closing null.
std::vector<char*> c_args(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (std::string& arg : args) out.push_back(arg.data());
  out.push_back(nullptr);
  return out;
}

// Returns without waiting, so the caller reaps the child. The pointer array is built before the
// fork, which spares the child from allocating. A negative stdout_fd or an empty cwd leaves that
// setting inherited.
pid_t spawn(std::vector<std::string> argv, int stdout_fd, const std::filesystem::path& cwd) {
  std::vector<char*> args = c_args(argv);
  const pid_t pid = fork();
  if (pid == 0) {
    // A test process that crashes takes its server with it instead of leaving it running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (stdout_fd >= 0) dup2(stdout_fd, STDOUT_FILENO);
    // The tools' complaints while a server starts up would only clutter the test output.
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and unflushed buffers copied from the test process.
    _exit(127);
  }
  return pid;
}

}  // namespace

std::string run_program(const std::vector<std::string>& argv, int* status) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = spawn(argv, fds[1], {});
  // With this write end left open, the loop below would never see the end of output.
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int wstatus = 0;
  // Waits after reading, as a child that fills the pipe blocks until it is read. An exit code of 3
  // gives 3, death by a signal -1.
  waitpid(pid, &wstatus, 0);
  if (status != nullptr) *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return out;
}

std::uint16_t RedisServer::free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose. The port is released again before the return, so another
  // process may take it; hence the constructor's retries.
  addr.sin_port = 0;
  socklen_t length = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free loopback port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

RedisServer::RedisServer(RedisServerConfig config) : config_(std::move(config)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "redis-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  if (config_.tls) {
    int status = 0;
    // Both names are needed: url() uses localhost, cli_prefix() 127.0.0.1.
    run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_path(),
                 "-out", certificate_path(), "-days", "1", "-subj", "/CN=localhost", "-addext",
                 "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                &status);
    if (status != 0) throw std::runtime_error("openssl could not make a certificate");
  }
  if (!config_.sentinel_config.empty()) {
    std::ofstream conf(dir_ / "sentinel.conf");
    for (const std::string& line : config_.sentinel_config) conf << line << "\n";
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    if (start()) return;
  }
  std::filesystem::remove_all(dir_);
  throw std::runtime_error("redis-server did not start");
}

RedisServer::~RedisServer() {
  // The server goes first, as it works in this directory; with an error code a failed removal does
  // not throw from the destructor.
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// False when the child exits or ten seconds pass without a PONG; pid_ is then -1, so the caller
// can try again.
bool RedisServer::start() {
  std::vector<std::string> argv{"redis-server"};
  if (!config_.sentinel_config.empty()) {
    argv.insert(argv.end(), {(dir_ / "sentinel.conf").string(), "--sentinel"});
  }
  argv.insert(argv.end(),
              {"--save", "", "--appendonly", "no", "--bind", "127.0.0.1", "--dir", dir_.string()});
  if (config_.tls) {
    // Port 0 turns the plain listener off; the self-signed certificate doubles as the authority
    // for client certificates.
    argv.insert(argv.end(), {"--port", "0", "--tls-port", std::to_string(port_), "--tls-cert-file",
                             certificate_path(), "--tls-key-file", key_path(), "--tls-ca-cert-file",
                             certificate_path(), "--tls-auth-clients",
                             config_.tls_client_certificates ? "yes" : "no"});
  } else {
    argv.insert(argv.end(), {"--port", std::to_string(port_)});
  }
  if (!config_.password.empty()) argv.insert(argv.end(), {"--requirepass", config_.password});
  if (config_.unix_socket) {
    argv.insert(argv.end(), {"--unixsocket", socket_path(), "--unixsocketperm", "700"});
  }
  argv.insert(argv.end(), config_.extra_args.begin(), config_.extra_args.end());
  argv.insert(argv.end(), {"--logfile", (dir_ / "redis.log").string()});
  pid_ = spawn(argv, -1, dir_);

  std::vector<std::string> ping = cli_prefix();
  ping.push_back("PING");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    int wstatus = 0;
    if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {  // the port was taken meanwhile
      // Already reaped, so its pid may be reused and must not be signalled by stop().
      pid_ = -1;
      return false;
    }
    // Only the start is compared, as the output still ends in a line feed.
    if (run_program(ping).rfind("PONG", 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return false;
}

// SIGKILL follows after three seconds of polling; it cannot be caught, so the last wait ends.
void RedisServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);  // a frozen server would hold the SIGTERM until it runs again
  ::kill(pid_, SIGTERM);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int wstatus = 0;
  while (waitpid(pid_, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

void RedisServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int wstatus = 0;
  // Reaped before the return, so the port already refuses connections when the test goes on.
  waitpid(pid_, &wstatus, 0);
  pid_ = -1;
}

bool RedisServer::start_again() {
  if (pid_ > 0) return true;
  // Its port was free a moment ago, but another test's server may just be taking it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void RedisServer::freeze() const {
  // Without the check, a pid_ of -1 would signal every process the test may signal.
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisServer::thaw() const {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::vector<std::string> RedisServer::cli_prefix() const {
  std::vector<std::string> argv{"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
  // Its own certificate serves redis-cli as a client certificate too.
  if (config_.tls) {
    argv.insert(argv.end(), {"--tls", "--cacert", certificate_path(), "--cert", certificate_path(),
                             "--key", key_path()});
  }
  if (!config_.password.empty()) {
    argv.insert(argv.end(), {"-a", config_.password, "--no-auth-warning"});
  }
  return argv;
}

std::string RedisServer::url(const std::string& suffix) const {
  if (config_.tls) return "rediss://localhost:" + std::to_string(port_) + suffix;
  return "redis://127.0.0.1:" + std::to_string(port_) + suffix;
}

std::string RedisServer::cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = cli_prefix();
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out = run_program(argv);
  // Just one line feed goes, so a value that ends in its own keeps it.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void RedisServer::set(const std::string& key, const std::string& value, int db) const {
  const std::string reply = cli({"-n", std::to_string(db), "SET", key, value});
  if (reply != "OK") throw std::runtime_error("SET failed: " + reply);
}

}  // namespace test
