/*
 * Checks how tls_context turns the three certificate options into a TLS context, or into an error
 * that names the option and file at fault. The TlsFiles fixture makes real PEM files with the
 * openssl command in a new directory for each test and removes them afterwards, so the tests need
 * that command on the path. A separate test shows that the plain transports get a null context and
 * leave the files alone.
 */
#include "lib/redis/tls.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace lib::redis {
namespace {

namespace fs = std::filesystem;

// A directory of PEM files made with openssl: a certificate and its key, another key, and a
// file that holds no PEM data.
class TlsFiles : public ::testing::Test {
 protected:
  // The steps build on each other: the directory must exist before openssl writes into it, and
  // both.pem is put together from the certificate and key that openssl made.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "redis-tls-XXXXXX").string();
    // mkdtemp writes the chosen name over the XXXXXX in place, hence the writable buffer; the path
    // is right for dir_ only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The certificate signs itself, so cert.pem can also serve as the CA file. -nodes leaves the
    // key unencrypted, without which openssl would ask for a passphrase. The && makes the exit
    // status zero only if both commands worked.
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=localhost -keyout " +
        path("key.pem") + " -out " + path("cert.pem") +
        " 2>/dev/null && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 "
        "-out " +
        path("other-key.pem") + " 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::ofstream(path("garbage.pem")) << "not a certificate\n";
    std::ofstream(path("both.pem"))
        << std::ifstream(path("cert.pem")).rdbuf() << std::ifstream(path("key.pem")).rdbuf();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// The rows fail at different stages: reading the file, finding the right kind of PEM block in it,
// and matching key to certificate. With no key file the key is looked for in the certificate's
// file, so the error for a missing key then names ssl_certfile.
TEST_F(TlsFiles, EachFileThatFailsNamesItsOption) {
  const struct {
    const char* ca;
    const char* cert;
    const char* key;
    const char* error;  // after "redis: ", with the file's path in between; none when it works
  } cases[] = {
      {"cert.pem", "", "", nullptr},
      {"cert.pem", "cert.pem", "key.pem", nullptr},
      {"", "both.pem", "", nullptr},  // the key in the certificate's file
      {"missing.pem", "", "", "ssl_ca_certs|: cannot read: No such file or directory"},
      {".", "", "", "ssl_ca_certs|: cannot read: Is a directory"},
      {"garbage.pem", "", "", "ssl_ca_certs|: no CA certificate in it"},
      {"cert.pem", "missing.pem", "key.pem",
       "ssl_certfile|: cannot read: No such file or directory"},
      {"cert.pem", "key.pem", "", "ssl_certfile|: no certificate in it"},
      {"cert.pem", "cert.pem", "missing.pem",
       "ssl_keyfile|: cannot read: No such file or directory"},
      {"cert.pem", "cert.pem", "garbage.pem", "ssl_keyfile|: no private key in it"},
      {"cert.pem", "cert.pem", "", "ssl_certfile|: no private key in it"},
      {"cert.pem", "cert.pem", "other-key.pem", "ssl_keyfile|: the key is not the certificate's"},
  };
  // An unset option has to stay empty: joining an empty name to the directory would give the
  // directory's own path and so set the option. The row with "." does want the directory.
  const auto file = [&](const char* name) {
    return std::string(name).empty() ? std::string() : path(name);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ca) + " " + c.cert + " " + c.key);
    Options options;
    options.transport = Transport::kTls;
    options.ssl_ca_certs = file(c.ca);
    options.ssl_certfile = file(c.cert);
    options.ssl_keyfile = file(c.key);
    const auto context = tls_context(options);
    if (c.error == nullptr) {
      ASSERT_TRUE(context.ok()) << context.error().message;
      EXPECT_NE(*context, nullptr);
      continue;
    }
    ASSERT_FALSE(context.ok());
    const std::string expected(c.error);
    // The text before the bar is the option and the rest follows the quoted path. "ssl_ca_certs|:
    // no CA certificate in it" thus becomes: redis: ssl_ca_certs "<path>": no CA certificate in
    // it.
    const std::size_t bar = expected.find('|');
    const std::string option = expected.substr(0, bar);
    const std::string named = option == "ssl_ca_certs"   ? options.ssl_ca_certs
                              : option == "ssl_certfile" ? options.ssl_certfile
                                                         : options.ssl_keyfile;
    EXPECT_EQ(context.error().message,
              "redis: " + option + " \"" + named + "\"" + expected.substr(bar + 1));
  }
}

TEST(TlsContext, NoneForThePlainTransports) {
  for (const Transport transport : {Transport::kTcp, Transport::kUnix}) {
    Options options;
    options.transport = transport;
    // This file would be an error under kTls, so success here shows that the option is not looked
    // at for these transports.
    options.ssl_ca_certs = "/missing.pem";
    const auto context = tls_context(options);
    ASSERT_TRUE(context.ok());
    EXPECT_EQ(*context, nullptr);
  }
}

}  // namespace
}  // namespace lib::redis
