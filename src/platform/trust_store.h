// The certificate authorities that this machine trusts, for checking a TLS server.
#pragma once

#include "base/result.h"

typedef struct x509_store_st X509_STORE;

namespace vardune::platform {

/// Adds the system's trusted root certificates to `store`: the OpenSSL default locations here,
/// the system's root certificate store on Windows.
Status add_system_roots(X509_STORE* store);

}  // namespace vardune::platform
