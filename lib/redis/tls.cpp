#include "lib/redis/tls.hpp"

#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "lib/core/quote.hpp"

namespace lib::redis {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

lib::Error file_error(std::string_view option, const std::string& path, std::string_view what) {
  return lib::Error{"redis: " + std::string(option) + " " + lib::quote(path) + ": " +
                    std::string(what)};
}

// The whole file, read here rather than by OpenSSL so that a missing or unreadable file is told
// apart from one that holds no PEM data.
lib::Result<std::string> read_pem(std::string_view option, const std::string& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    const int cause = errno;
    return file_error(
        option, path,
        std::string("cannot read: ") + (cause != 0 ? std::strerror(cause) : "input/output error"));
  }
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
  if (options.ssl_certfile.empty()) return context;
  lib::Result<std::string> certificate = read_pem("ssl_certfile", options.ssl_certfile);
  if (!certificate) return certificate.error();
  error_code ec;
  context->use_certificate_chain(asio::buffer(*certificate), ec);
  if (ec) return file_error("ssl_certfile", options.ssl_certfile, "no certificate in it");
  const bool own_key_file = !options.ssl_keyfile.empty();
  const char* key_option = own_key_file ? "ssl_keyfile" : "ssl_certfile";
  const std::string& key_path = own_key_file ? options.ssl_keyfile : options.ssl_certfile;
  lib::Result<std::string> key =
      own_key_file ? read_pem(key_option, key_path) : lib::Result<std::string>(*certificate);
  if (!key) return key.error();
  context->use_private_key(asio::buffer(*key), asio::ssl::context::pem, ec);
  if (ec) return file_error(key_option, key_path, "no private key in it");
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    return file_error(key_option, key_path, "the key is not the certificate's");
  }
  return context;
}

}  // namespace lib::redis
