#include "platform/trust_store.h"
#include "platform/wide_windows.h"

#include <wincrypt.h>

#include <openssl/x509.h>

namespace vardune::platform {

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
  return {};
}

}  // namespace vardune::platform
