#include "platform/trust_store.h"
#include "platform/files.h"
#include "platform/trust_store_read.h"
#include "platform/wide_windows.h"

#include <wincrypt.h>

#include <openssl/x509.h>

#include <filesystem>
#include <system_error>

namespace vardune::platform {

namespace {

// Certificates in a folder of SSL_CERT_DIR. Every file is read, whatever its name: the hashed
// names that the TLS library looks for elsewhere are rarely made on Windows, and the library
// could not open a folder whose name is not in the ANSI code page anyway. A folder that is not
// there, and files that are no certificates, hold none.
std::string folder_certificates(const std::string& folder) {
  std::string pem;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(utf8_path(folder), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    Result<std::string> text = read_file(it->path(), 1u << 20);
    if (text && count_certificates(*text) > 0) pem += *text + "\n";
  }
  return pem;
}

}  // namespace

Result<std::string> named_certificates(const NamedRoots& roots) {
  std::string pem;
  if (!roots.file.empty()) {
    Result<std::string> file = read_named_file(utf8_path(roots.file), roots.file);
    if (!file) return std::move(file).error();
    pem = std::move(*file) + "\n";
  }
  for (std::size_t begin = 0; begin < roots.dir.size();) {
    std::size_t end = roots.dir.find(';', begin);
    if (end == std::string::npos) end = roots.dir.size();
    if (end > begin) pem += folder_certificates(roots.dir.substr(begin, end - begin));
    begin = end + 1;
  }
  return pem;
}

// OpenSSL's own default locations are left alone on purpose: they are folders that the build
// machine named, and on Windows an ordinary user may be able to create them and plant
// certificates there. Only what the user points at explicitly is added, as on Linux.
Status add_system_roots(X509_STORE* store) {
  Result<std::string> named = named_certificates(named_roots());
  if (!named) return std::move(named).error();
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
  add_certificates(store, *named);
  return {};
}

}  // namespace vardune::platform
