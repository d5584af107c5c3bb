// The revocation check of a server's certificate on an event-loop connection, as strict as the
// driver's for the same string: a stapled OCSP response is checked here (signed by the chain's
// authority, about this certificate, current); a certificate that the driver would take to its
// OCSP responder, or that demands a staple it did not get, is left to the driver.
#pragma once

#include <openssl/ssl.h>

namespace lib::mongo::detail {

enum class Revocation {
  // Stapled as good, or nothing the driver would check further.
  kAccepted,
  // Stapled as revoked: the driver refuses it too.
  kRevoked,
  // The driver decides: a staple that cannot be read or verified, or is not current; a
  // certificate that demands one; one with a responder the driver would ask.
  kLeftToDriver,
};

// After the handshake of `ssl`, which asked for a stapled status. `ask_responder` is whether
// the driver asks the certificate's responder when nothing is stapled (the string leaves
// tlsDisableOCSPEndpointCheck off).
Revocation revocation_of(SSL* ssl, bool ask_responder);

}  // namespace lib::mongo::detail
