// The TLS client context of a Redis URL's connections, to the sentinels and the data nodes
// alike: TLS 1.2 or later, the server's certificate checked against the CA of ssl_ca_certs (the
// system's CAs without it), and the client certificate of ssl_certfile and ssl_keyfile offered
// when the URL names one.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "lib/core/result.hpp"
#include "lib/redis/options.hpp"

namespace lib::redis {

// Null for a transport other than kTls. A file that cannot be read, or does not hold what its
// option names, is a failure that names the option and the file.
lib::Result<std::shared_ptr<boost::asio::ssl::context>> tls_context(const Options& options);

}  // namespace lib::redis
