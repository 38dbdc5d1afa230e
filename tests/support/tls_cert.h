// Throw-away certificates for test servers, made fresh at start so no key is ever stored in the
// repository. They name 127.0.0.1, ::1 and localhost and are valid from an hour ago for a week.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <string>

#include "base/result.h"

namespace vardune::fake {

struct SelfSignedCert {
  std::string cert_pem;
  std::string key_pem;
};

Result<SelfSignedCert> make_self_signed_cert();

/// A private certificate authority of the test's own and a server certificate that it signs,
/// for the same names and times: what a relay whose owner runs their own authority serves.
/// Only a client that trusts `ca_pem` accepts `cert_pem`.
struct CaSignedCert {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

/// What a certificate that an authority signs is made for: the names it carries (a
/// subjectAltName value) and when it is valid, in seconds from now.
struct CertShape {
  std::string names = "IP:127.0.0.1,IP:::1,DNS:localhost";
  long valid_from = -3600;
  long valid_until = 7L * 24 * 3600;
};

Result<CaSignedCert> make_ca_signed_cert(const CertShape& shape = {});

/// Shapes of certificates that a client refuses although their authority is trusted.
CertShape expired_shape();        // valid until a day ago
CertShape not_yet_valid_shape();  // valid from tomorrow on
CertShape other_name_shape();     // made for elsewhere.example and 192.0.2.1 only

/// The name under which the TLS library finds `ca_pem`'s certificate in a folder prepared with
/// `openssl rehash` ("{subject hash}.0").
std::string hashed_name(const std::string& ca_pem);

/// Makes a fresh certificate and loads it and its key into a server context; the certificate's
/// PEM text, for clients that are to trust it.
Result<std::string> load_self_signed_cert(boost::asio::ssl::context& server);

}  // namespace vardune::fake
