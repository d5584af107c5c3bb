/*
 * Starts a database server as a child process in a fresh temporary directory, waits until it
 * answers, and kills it at the end. The constructor makes the directory and any certificates once,
 * then calls the start step up to five times, and each try picks new ports. The child's process id
 * is the shared state: positive while there is a child to kill and reap, -1 otherwise. The child's
 * output goes to a log in the directory, which is read for the error text before the directory is
 * removed.
 */
#include "tests/support/mongo_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "lib/mongo/client.hpp"
#include "tests/support/redis_server.hpp"

namespace test {

namespace {

// Looks for an executable the way a shell would, except that empty PATH entries, which mean the
// current directory, are skipped.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A variable that is set wins even when it is empty, because the test is for null alone.
std::string ferretdb_binary() {
  if (const char* explicit_path = std::getenv("ACCT_FERRETDB"); explicit_path != nullptr) {
    return explicit_path;
  }
  return std::string(ACCT_SOURCE_DIR) + "/.local/bin/ferretdb";
}

// Takes argv by value because execvp wants mutable char pointers, and these point into the copy's
// strings. Gives -1 when the fork fails; a program that cannot be executed shows up later as a
// child that exits with 127.
pid_t spawn(std::vector<std::string> argv, const std::filesystem::path& log) {
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // A test process that crashes takes its server with it instead of leaving it running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Appending keeps the output of earlier start attempts, so the constructor's error text covers
    // all of them.
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers that the child copied from the test process.
    _exit(127);
  }
  return pid;
}

// Runs a command to its end; throws unless it exits with status 0.
void run(std::vector<std::string> argv, const std::filesystem::path& log) {
  const pid_t pid = spawn(argv, log);
  int wstatus = 0;
  // The pid is tested first: waitpid(-1) would wait for whichever child ends next.
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus) ||
      WEXITSTATUS(wstatus) != 0) {
    throw std::runtime_error("failed: " + argv.front() + " " + argv.at(1));
  }
}

}  // namespace

bool MongoServer::with_options() { return !on_path("mongod"); }

MongoServer::MongoServer(MongoServerOptions options) : options_(std::move(options)) {
  // The mongod command line in start() takes none of these options, so they are refused here,
  // before a directory exists to clean up.
  if ((!options_.username.empty() || !options_.replica_set.empty() || options_.tls) &&
      !with_options()) {
    throw std::runtime_error("credentials, replica sets and TLS need the FerretDB test server");
  }
  // mkdtemp replaces the six X in place, so the string afterwards holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "mongo-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  if (options_.tls) make_certificates();
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start()) return;
  }
  // The log lies inside the directory and has to be read before the removal.
  const std::string output = log();
  std::filesystem::remove_all(dir_);
  throw std::runtime_error("the MongoDB-compatible server did not start:\n" + output);
}

// The server is stopped first so that it no longer writes into the directory being removed; the
// error_code overload keeps the removal from throwing out of the destructor.
MongoServer::~MongoServer() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// Makes one attempt: true once the server answers a ping, false when the child ended or stayed
// silent for 30 seconds. In both false cases the child is reaped and pid_ is -1, so the caller can
// simply try again.
bool MongoServer::start() {
  // The port is released before the server binds it, so another process can take it in between; a
  // new one per attempt gets round that.
  port_ = RedisServer::free_port();
  const std::string port = std::to_string(port_);
  std::vector<std::string> argv;
  if (on_path("mongod")) {
    std::filesystem::create_directories(dir_ / "db");
    argv = {"mongod", "--dbpath", (dir_ / "db").string(), "--bind_ip", "127.0.0.1",
            "--port", port,       "--nounixsocket",       "--quiet"};
  } else {
    ferretdb_ = true;
    argv = {ferretdb_binary(),
            "--telemetry=disable",
            "--handler=sqlite",
            "--sqlite-url=file:" + dir_.string() + "/",
            "--state-dir=" + dir_.string(),
            "--listen-addr=127.0.0.1:" + port,
            "--debug-addr=-",
            "--log-level=error"};
    if (!options_.username.empty()) {
      argv.insert(argv.end(), {"--test-enable-new-auth", "--setup-database=admin",
                               "--setup-username=" + options_.username,
                               "--setup-password=" + options_.password});
    }
    if (!options_.replica_set.empty()) argv.push_back("--repl-set-name=" + options_.replica_set);
    if (options_.tls) {
      tls_port_ = RedisServer::free_port();
      argv.insert(argv.end(), {"--listen-tls=127.0.0.1:" + std::to_string(tls_port_),
                               "--listen-tls-cert-file=" + (dir_ / "server.pem").string(),
                               "--listen-tls-key-file=" + (dir_ / "server.key").string()});
    }
  }
  pid_ = spawn(argv, dir_ / "server.log");

  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The client carries no credentials even when a username is set, since ping is answered before
  // authentication.
  lib::Result<lib::mongo::Client> client = lib::mongo::Client::connect(uri());
  if (!client) throw std::runtime_error(client.error().message);
  while (std::chrono::steady_clock::now() < give_up) {
    int wstatus = 0;
    if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {  // the port was taken meanwhile
      // The child is already reaped, and its number may be reused, so stop() must not signal it.
      pid_ = -1;
      return false;
    }
    // One deadline serves the ping and the pause after it: a ping refused at once still waits out
    // its 500 ms, which makes about 60 tries in 30 seconds.
    const auto attempt_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    if (client->ping_primary(attempt_end)) return true;
    std::this_thread::sleep_until(attempt_end);
  }
  stop();
  return false;
}

// Builds the chain in order, as each step reads files of the one before: the authority, the
// server's key and request, the certificate signed from them, then the client files. Any openssl
// failure throws through run().
void MongoServer::make_certificates() const {
  const std::filesystem::path log = dir_ / "openssl.log";
  const auto file = [this](const char* name) { return (dir_ / name).string(); };
  {
    // The inner block closes the stream, so the extension is on disk before openssl reads it.
    std::ofstream extensions(file("server.ext"));
    extensions << "subjectAltName=IP:127.0.0.1\n";
  }
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "2", "-subj",
       "/CN=account service test authority"},
      log);
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", file("server.key"), "-out", file("server.csr"), "-subj", "/CN=127.0.0.1"},
      log);
  // The address enters the certificate here, at signing, through the extension file; the request
  // names it just in its subject.
  run({"openssl", "x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey",
       file("ca.key"), "-CAcreateserial", "-out", file("server.pem"), "-days", "2", "-extfile",
       file("server.ext")},
      log);
  // A client's certificate and key in one file, as a connection string names them, the key
  // once in the clear and once encrypted with the password "key-pass".
  run({"openssl", "pkey", "-in", file("server.key"), "-aes256", "-passout", "pass:key-pass", "-out",
       file("locked.key")},
      log);
  // Both client files hold the server's own certificate and differ in the form of the key alone.
  for (const auto& [out, key] :
       {std::pair{"client.pem", "server.key"}, std::pair{"client-locked.pem", "locked.key"}}) {
    std::ofstream both(file(out));
    both << std::ifstream(file("server.pem")).rdbuf() << std::ifstream(file(key)).rdbuf();
  }
}

// Does nothing when no child is left, so the destructor may follow an early stop. SIGKILL needs no
// grace period because the data is thrown away; waitpid then clears the zombie.
void MongoServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int wstatus = 0;
  waitpid(pid_, &wstatus, 0);
  pid_ = -1;
}

std::string MongoServer::uri(const std::string& suffix) const {
  return "mongodb://127.0.0.1:" + std::to_string(port_) + "/" + suffix;
}

// User and password are inserted as given, so characters such as "@" or ":" must arrive
// percent-encoded.
std::string MongoServer::uri_as(const std::string& user, const std::string& password,
                                const std::string& suffix) const {
  return "mongodb://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port_) + "/" +
         suffix;
}

// Gives an empty string when the log file cannot be opened.
std::string MongoServer::log() const {
  std::ifstream in(dir_ / "server.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace test
