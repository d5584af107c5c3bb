/*
 * Builds the client context in a fixed order: protocol floor and peer verification, then the
 * trusted CAs, then the client certificate and last its key. Each configured file is read whole
 * into memory by read_pem() and handed to OpenSSL from there, and the first step that fails ends
 * the build with an error naming the option and path.
 */
#include "lib/redis/tls.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "lib/core/quote.hpp"

namespace lib::redis {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

lib::Error file_error(std::string_view option, const std::string& path, std::string_view what) {
  return lib::Error::IOError("redis: " + std::string(option) + " " + lib::quote(path) + ": " +
                             std::string(what));
}

// The whole file, read here rather than by OpenSSL so that a missing or unreadable file is told
// apart from one that holds no PEM data.
lib::Result<std::string> read_pem(std::string_view option, const std::string& path) {
  // Reads errno, so it must run right after the call that failed.
  const auto cannot_read = [&] {
    return file_error(option, path, std::string("cannot read: ") + std::strerror(errno));
  };
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return cannot_read();
  std::string text;
  std::array<char, 4096> chunk;
  while (true) {
    const ssize_t got = ::read(descriptor, chunk.data(), chunk.size());
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Built before the close, which may overwrite errno and so change the reason reported.
      lib::Error error = cannot_read();
      ::close(descriptor);
      return error;
    }
    if (got == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(descriptor);
  return text;
}

}  // namespace

lib::Result<std::shared_ptr<asio::ssl::context>> tls_context(const Options& options) {
  if (options.transport != Transport::kTls) return std::shared_ptr<asio::ssl::context>();
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->set_verify_mode(asio::ssl::verify_peer);
  if (options.ssl_ca_certs.empty()) {
    error_code ignored;  // without a system store every handshake fails, which reports it
    context->set_default_verify_paths(ignored);
  } else {
    lib::Result<std::string> authority = read_pem("ssl_ca_certs", options.ssl_ca_certs);
    if (!authority) return authority.error();
    error_code ec;
    context->add_certificate_authority(asio::buffer(*authority), ec);
    if (ec) return file_error("ssl_ca_certs", options.ssl_ca_certs, "no CA certificate in it");
  }
  // Without ssl_certfile no client certificate is offered, and ssl_keyfile is not read.
  if (options.ssl_certfile.empty()) return context;
  lib::Result<std::string> certificate = read_pem("ssl_certfile", options.ssl_certfile);
  if (!certificate) return certificate.error();
  error_code ec;
  context->use_certificate_chain(asio::buffer(*certificate), ec);
  if (ec) return file_error("ssl_certfile", options.ssl_certfile, "no certificate in it");
  // With no key file of its own, the key is looked for in the certificate's PEM text, already read
  // above, and errors about it then name ssl_certfile.
  const bool own_key_file = !options.ssl_keyfile.empty();
  const char* key_option = own_key_file ? "ssl_keyfile" : "ssl_certfile";
  const std::string& key_path = own_key_file ? options.ssl_keyfile : options.ssl_certfile;
  lib::Result<std::string> key =
      own_key_file ? read_pem(key_option, key_path) : lib::Result<std::string>(*certificate);
  if (!key) return key.error();
  // OpenSSL compares the key with the certificate as it takes it.
  context->use_private_key(asio::buffer(*key), asio::ssl::context::pem, ec);
  // Tested before the general failure below, since a mismatch sets ec as well and would otherwise
  // be reported as a file without a key.
  if (ec && ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) {
    return file_error(key_option, key_path, "the key is not the certificate's");
  }
  if (ec) return file_error(key_option, key_path, "no private key in it");
  return context;
}

}  // namespace lib::redis
