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

Result<CaSignedCert> make_ca_signed_cert();

/// Makes a fresh certificate and loads it and its key into a server context; the certificate's
/// PEM text, for clients that are to trust it.
Result<std::string> load_self_signed_cert(boost::asio::ssl::context& server);

}  // namespace vardune::fake
