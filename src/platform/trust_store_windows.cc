#include "platform/trust_store.h"
#include "platform/wide_windows.h"

#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace vardune::platform {

namespace {

// OpenSSL's own default locations are left alone on purpose: they are folders that the build
// machine named, and on Windows an ordinary user may be able to create them and plant
// certificates there. Only what the user points at explicitly is added, as on Linux.
void add_named_roots(X509_STORE* store) {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (file && *file) X509_STORE_load_file(store, file);
  if (dir && *dir) X509_STORE_load_path(store, dir);
  // A missing or unreadable file is no failure: the system's roots are there anyway.
  ERR_clear_error();
}

}  // namespace

Status add_system_roots(X509_STORE* store) {
  HCERTSTORE system = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!system) return win32_error(::GetLastError()).context("Could not open the system's root certificates");
  for (PCCERT_CONTEXT cert = nullptr; (cert = ::CertEnumCertificatesInStore(system, cert)) != nullptr;) {
    const unsigned char* der = cert->pbCertEncoded;
    if (X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
      // A certificate that is there already is no failure.
      X509_STORE_add_cert(store, x509);
      X509_free(x509);
    }
  }
  ::CertCloseStore(system, 0);
  add_named_roots(store);
  return {};
}

}  // namespace vardune::platform
