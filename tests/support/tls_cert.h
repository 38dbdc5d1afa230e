// A throw-away self-signed certificate for test servers, made fresh at start so no key is
// ever stored in the repository. It names 127.0.0.1, ::1 and localhost and is valid from an
// hour ago for a week.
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

/// Makes a fresh certificate and loads it and its key into a server context; the certificate's
/// PEM text, for clients that are to trust it.
Result<std::string> load_self_signed_cert(boost::asio::ssl::context& server);

}  // namespace vardune::fake
