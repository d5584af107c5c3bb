/*
 * Decides, once a TLS handshake is done, whether the server's certificate is accepted, refused or
 * left to the driver. A stapled response settles the matter alone: it is parsed, its signature
 * verified, and the certificate's status looked up in it. Without a staple, the certificate's own
 * extensions decide. A step that fails gives kLeftToDriver, so kRevoked comes only from a verified
 * and current response.
 */
#include "lib/mongo/revocation.hpp"

#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include <memory>

namespace lib::mongo::detail {

namespace {

// The leeway the driver allows a response's times, for clocks that disagree.
constexpr long kClockLeewaySeconds = 300;

struct ResponseDeleter {
  void operator()(OCSP_RESPONSE* response) const { OCSP_RESPONSE_free(response); }
};
struct BasicDeleter {
  void operator()(OCSP_BASICRESP* basic) const { OCSP_BASICRESP_free(basic); }
};
struct CertIdDeleter {
  void operator()(OCSP_CERTID* id) const { OCSP_CERTID_free(id); }
};
struct UrlsDeleter {
  void operator()(STACK_OF(OPENSSL_STRING) * urls) const { X509_email_free(urls); }
};

// Parsing moves the local `der` forward, not the caller's pointer. The certificate and chains
// taken from `ssl` are borrowed, so only the parsed objects have deleters.
Revocation stapled(SSL* ssl, const unsigned char* der, long length) {
  std::unique_ptr<OCSP_RESPONSE, ResponseDeleter> response(
      d2i_OCSP_RESPONSE(nullptr, &der, length));
  if (!response || OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    return Revocation::kLeftToDriver;
  }
  std::unique_ptr<OCSP_BASICRESP, BasicDeleter> basic(OCSP_response_get1_basic(response.get()));
  X509* certificate = SSL_get0_peer_certificate(ssl);
  STACK_OF(X509)* verified = SSL_get0_verified_chain(ssl);
  // The verified chain starts with the server's certificate and its issuer follows; with fewer
  // than two entries there is no issuer to build the id from.
  if (!basic || certificate == nullptr || verified == nullptr || sk_X509_num(verified) < 2) {
    return Revocation::kLeftToDriver;
  }
  X509_STORE* authorities = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
  if (OCSP_basic_verify(basic.get(), SSL_get_peer_cert_chain(ssl), authorities, 0) != 1) {
    return Revocation::kLeftToDriver;
  }
  std::unique_ptr<OCSP_CERTID, CertIdDeleter> id(
      OCSP_cert_to_id(nullptr, certificate, sk_X509_value(verified, 1)));
  int status = 0;
  int reason = 0;
  ASN1_GENERALIZEDTIME* revoked_at = nullptr;
  ASN1_GENERALIZEDTIME* this_update = nullptr;
  ASN1_GENERALIZEDTIME* next_update = nullptr;
  // The order matters: the lookup fills in the two times that the validity check reads, and they
  // point into `basic`, so they are not freed. With the leeway, a response due for renewal at
  // 12:00 still passes until 12:05; -1 sets no limit on its age.
  if (!id ||
      OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revoked_at, &this_update,
                            &next_update) != 1 ||
      OCSP_check_validity(this_update, next_update, kClockLeewaySeconds, -1) != 1) {
    return Revocation::kLeftToDriver;
  }
  if (status == V_OCSP_CERTSTATUS_GOOD) return Revocation::kAccepted;
  if (status == V_OCSP_CERTSTATUS_REVOKED) return Revocation::kRevoked;
  // What remains is the status "unknown", which proves nothing either way.
  return Revocation::kLeftToDriver;
}

}  // namespace

Revocation revocation_of(SSL* ssl, bool ask_responder) {
  const unsigned char* der = nullptr;
  const long length = SSL_get_tlsext_status_ocsp_resp(ssl, &der);
  if (length > 0 && der != nullptr) return stapled(ssl, der, length);
  X509* certificate = SSL_get0_peer_certificate(ssl);
  if (certificate == nullptr) return Revocation::kLeftToDriver;
  if (X509_get_ext_by_NID(certificate, NID_tlsfeature, -1) >= 0) return Revocation::kLeftToDriver;
  if (ask_responder) {
    const std::unique_ptr<STACK_OF(OPENSSL_STRING), UrlsDeleter> responders(
        X509_get1_ocsp(certificate));
    if (responders && sk_OPENSSL_STRING_num(responders.get()) > 0) {
      return Revocation::kLeftToDriver;
    }
  }
  return Revocation::kAccepted;
}

}  // namespace lib::mongo::detail
