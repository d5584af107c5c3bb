// The same certificates through the loops and through the driver: a TLS front of the test's
// own before FerretDB staples an OCSP response (good, revoked, or none) made with the openssl
// command, and each string's find is made on the loops alone and by the driver alone.
#include "lib/mongo/revocation.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/mongo/client.hpp"
#include "lib/mongo/loop_find.hpp"
#include "lib/mongo/state.hpp"
#include "tests/support/await.hpp"
#include "tests/support/documents.hpp"
#include "tests/support/mongo_server.hpp"
#include "tests/support/redis_server.hpp"

namespace {

namespace fs = std::filesystem;
using lib::mongo::Client;
using lib::mongo::Document;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Goes through the shell with the output discarded, so a failing command is known by its exit
// status alone; the exception carries the command line to run again by hand.
void Run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

// A file that can't be opened yields an empty vector, which StaplingFront takes to mean no staple.
std::vector<unsigned char> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An authority and certificates for 127.0.0.1 that it issued: one naming an OCSP responder on a
// loopback port where nothing listens, the others naming none; and the authority's responses
// for two of them, good and revoked. Each case has a certificate of its own, since the driver
// keeps the statuses it has seen for a certificate.
class Certificates {
 public:
  // The process id in the directory's name keeps test processes running at the same time from
  // overwriting each other's keys. The steps below depend on their order: the authority signs the
  // certificates, and the responses need both.
  Certificates() : dir_(fs::temp_directory_path() / ("revocation-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    const std::string d = dir_.string() + "/";
    // The authority's key signs the certificates and later the OCSP responses too, hence
    // digitalSignature beside keyCertSign.
    Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "ca.key -out " + d +
        "ca.pem -days 2 -subj /CN=revocation-test-ca -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign,digitalSignature");
    const std::string responder =
        "http://127.0.0.1:" + std::to_string(test::RedisServer::free_port()) + "/";
    const std::string address = "subjectAltName=IP:127.0.0.1";
    // The serials tie each certificate to its row in index.txt below, so 1002 to 1004 have to be
    // the same in both places.
    for (const auto& [name, serial, extensions] :
         {std::tuple{"responder", "1001", address + "\nauthorityInfoAccess=OCSP;URI:" + responder},
          std::tuple{"good", "1002", address}, std::tuple{"revoked", "1003", address},
          std::tuple{"revoked-unchecked", "1004", address}, std::tuple{"plain", "1005", address},
          std::tuple{"responder-unchecked", "1006",
                     address + "\nauthorityInfoAccess=OCSP;URI:" + responder}}) {
      std::ofstream(d + name + ".ext") << extensions << "\n";
      Run("openssl req -newkey rsa:2048 -nodes -keyout " + d + name + ".key -out " + d + name +
          ".csr -subj /CN=127.0.0.1");
      Run("openssl x509 -req -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " + d +
          "ca.key -set_serial 0x" + serial + " -days 1 -out " + d + name + ".pem -extfile " + d +
          name + ".ext");
    }
    // OpenSSL's tab-separated certificate index: status, expiry, revocation time, serial, file
    // name, subject. V is valid and leaves the revocation time empty, which gives the two tabs in
    // a row; R is revoked and fills it in.
    std::ofstream(d + "index.txt")
        << "V\t491231235959Z\t\t1002\tunknown\t/CN=127.0.0.1\n"
        << "R\t491231235959Z\t240101000000Z\t1003\tunknown\t/CN=127.0.0.1\n"
        << "R\t491231235959Z\t240101000000Z\t1004\tunknown\t/CN=127.0.0.1\n";
    // First a request is written, then openssl answers it from the index file, with no responder
    // running. The response is made ahead of any handshake, so it can't echo a client's nonce, and
    // the request carries none.
    for (const char* name : {"good", "revoked", "revoked-unchecked"}) {
      Run("openssl ocsp -issuer " + d + "ca.pem -cert " + d + name + ".pem -no_nonce -reqout " + d +
          name + ".request");
      Run("openssl ocsp -index " + d + "index.txt -rsigner " + d + "ca.pem -rkey " + d +
          "ca.key -CA " + d + "ca.pem -reqin " + d + name + ".request -ndays 1 -respout " + d +
          name + ".der");
    }
  }
  ~Certificates() {
    // Taking the error code makes remove_all report a failure there instead of throwing out of a
    // destructor.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path file(const std::string& name) const { return dir_ / name; }

 private:
  fs::path dir_;
};

// TLS on a loopback port in front of the server's plain port, with a certificate of the test's
// and, where one is given, an OCSP response stapled to each handshake that asks for one.
class StaplingFront {
 public:
  StaplingFront(const Certificates& certificates, const std::string& certificate,
                std::vector<unsigned char> staple, std::uint16_t upstream)
      : staple_(std::move(staple)), upstream_(upstream) {
    // OpenSSL writes to a client that went away with write(), which would end the test binary.
    std::signal(SIGPIPE, SIG_IGN);
    context_ = SSL_CTX_new(TLS_server_method());
    const std::string pem = certificates.file(certificate + ".pem").string();
    const std::string key = certificates.file(certificate + ".key").string();
    if (SSL_CTX_use_certificate_chain_file(context_, pem.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("stapling front: certificate not loaded");
    }
    // The callback gets this object through the context, so the front has to stay at one address
    // for as long as handshakes can run.
    SSL_CTX_set_tlsext_status_cb(context_, &StaplingFront::staple);
    SSL_CTX_set_tlsext_status_arg(context_, this);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    // The bind left the port at zero, so the kernel picked a free one, and getsockname wrote it
    // back into the address.
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses the listener and the context at once.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. Shutting the listener down wakes the blocked accept(), and once the
  // acceptor is joined no relay can be added. Shutting the clients down then wakes relays waiting
  // in poll(). The context is freed after the last relay has ended.
  ~StaplingFront() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined after the lock is released: each relay takes the mutex on its way out, so holding it
    // here would deadlock.
    for (std::thread& thread : threads_) thread.join();
    ::close(listener_);
    SSL_CTX_free(context_);
  }
  std::uint16_t port() const { return port_; }

 private:
  static int staple(SSL* ssl, void* self) {
    const auto* front = static_cast<const StaplingFront*>(self);
    // NOACK lets the handshake go on without a staple, so the client sees a server that simply
    // sent none.
    if (front->staple_.empty()) return SSL_TLSEXT_ERR_NOACK;
    // OpenSSL takes over the buffer it is handed and frees it, so each handshake needs a copy from
    // OpenSSL's own allocator; staple_ itself stays for the next one.
    auto* copy =
        static_cast<unsigned char*>(OPENSSL_memdup(front->staple_.data(), front->staple_.size()));
    SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(front->staple_.size()));
    return SSL_TLSEXT_ERR_OK;
  }

  void accept_loop() {
    while (true) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(client);
        return;
      }
      open_.push_back(client);
      threads_.emplace_back([this, client] { relay(client); });
    }
  }

  // Runs on a thread of its own for each client: a TLS handshake, then bytes copied both ways,
  // decrypted towards the server, until one side ends or a write falls short.
  void relay(int client) {
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, client);
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(upstream_);
    // The server is contacted only after the handshake succeeds. When the client turns the
    // certificate down during it, control falls straight to the clean-up.
    if (SSL_accept(ssl) == 1 &&
        ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      char buffer[16384];
      bool open = true;
      while (open) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll() could
        // wait for ever while they sit there. When some are pending the poll is skipped, revents
        // stays zero, and this round serves the client side alone.
        if (SSL_pending(ssl) == 0 && ::poll(fds, 2, -1) <= 0) break;
        if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
          const int got = SSL_read(ssl, buffer, sizeof buffer);
          open =
              got > 0 && ::send(server, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) == got;
        }
        // POLLHUP counts as readable, so that recv() runs, returns zero at the end of the stream
        // and closes the loop.
        if (open && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
          const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
          open = got > 0 && SSL_write(ssl, buffer, static_cast<int>(got)) == got;
        }
      }
    }
    ::close(server);
    SSL_free(ssl);
    // SSL_set_fd leaves the descriptor to its caller, so SSL_free has not closed it. Closing and
    // erasing under one lock keeps the destructor from shutting down a number that the system has
    // already given to another socket.
    std::lock_guard lock(mutex_);
    ::close(client);
    std::erase(open_, client);
  }

  SSL_CTX* context_ = nullptr;
  // Set before the acceptor starts and not changed afterwards, so the handshake threads read it
  // without the lock.
  std::vector<unsigned char> staple_;
  std::uint16_t upstream_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  // Guards open_ and stopping_, and threads_ while the acceptor can still add to it.
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// Whether the loops answer the find themselves, with a route of their own.
bool LoopsAnswer(const std::string& uri) {
  lib::mongo::detail::init_driver();
  auto pool = std::make_shared<lib::mongo::detail::Pool>();
  pool->uri = mongoc_uri_new(uri.c_str());
  pool->pool = mongoc_client_pool_new(pool->uri);
  const std::shared_ptr<lib::mongo::detail::LoopRoute> route =
      lib::mongo::detail::loop_route(pool->uri, pool);
  // Throws instead of returning false, so that a failed setup can't pass for the loops declining a
  // certificate.
  if (!route) throw std::runtime_error("no loop route for " + uri);
  const Document filter = test::Json(R"({"email": "a@x.test"})");
  const std::optional<lib::mongo::Outcome<Document>> found =
      test::Await(lib::mongo::detail::find_first_on_loop(route, "revocation_test", "people", filter,
                                                         steady_clock::now() + milliseconds(5000)));
  // The tests insert no documents, so not_found is the answer of a server that was reached through
  // the TLS front. An empty optional or another error counts as no answer.
  return found.has_value() && found->error().not_found();
}

// Whether the driver alone answers it.
bool DriverAnswers(const std::string& uri) {
  lib::Result<Client> client = Client::connect(uri, lib::mongo::LoopFinds::kOff);
  if (!client) throw std::runtime_error(client.error().message);
  const lib::mongo::Outcome<Document> found =
      test::Await(client->collection("revocation_test", "people")
                      .find_one(test::Json(R"({"email": "a@x.test"})")));
  // Judged as in LoopsAnswer: not_found means that the driver accepted the certificate and got its
  // query through.
  return found.error().not_found();
}

TEST(MongoLoopRevocation, TheLoopsServeACertificateOnlyWhereTheyCheckItAsTheDriverDoes) {
  if (!test::MongoServer::with_options()) GTEST_SKIP() << "needs the FerretDB test server";
  const Certificates certificates;
  test::MongoServer server;
  const struct {
    const char* name;
    const char* certificate;
    const char* staple;  // empty: none
    const char* options;
    // The two expectations part in one row, where the certificate names a responder and no staple
    // comes. The driver asks the responder, gets no reply and still connects; the loops don't
    // answer the find.
    bool loops_answer;
    bool driver_answers;
  } cases[] = {
      {"stapled good", "good", "good.der", "", true, true},
      {"stapled revoked", "revoked", "revoked.der", "", false, false},
      {"stapled revoked, revocation check off", "revoked-unchecked", "revoked-unchecked.der",
       "&tlsDisableCertificateRevocationCheck=true", true, true},
      {"no staple, no responder", "plain", "", "", true, true},
      {"no staple, a responder the driver asks", "responder", "", "", false, true},
      {"no staple, responder check off", "responder-unchecked", "",
       "&tlsDisableOCSPEndpointCheck=true", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> staple =
        *c.staple != '\0' ? ReadAll(certificates.file(c.staple)) : std::vector<unsigned char>();
    // A new front for each case brings a new port and so a new URI. It is destroyed at the end of
    // the round, after both finds have returned.
    const StaplingFront front(certificates, c.certificate, staple, server.port());
    // The selection timeout bounds how long the driver keeps trying where the certificate is
    // refused, and tlsCAFile makes the test's authority the trusted one. Each case's options start
    // with & because they are appended to this query string.
    const std::string uri = "mongodb://127.0.0.1:" + std::to_string(front.port()) +
                            "/?tls=true&serverSelectionTimeoutMS=2000&tlsCAFile=" +
                            certificates.file("ca.pem").string() + c.options;
    EXPECT_EQ(LoopsAnswer(uri), c.loops_answer);
    EXPECT_EQ(DriverAnswers(uri), c.driver_answers);
  }
}

}  // namespace
