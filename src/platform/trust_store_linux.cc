#include <openssl/err.h>
#include <openssl/x509.h>

#include "platform/trust_store.h"
#include "platform/trust_store_read.h"

namespace vardune::platform {

Result<std::string> named_certificates(const NamedRoots& roots) {
  if (roots.file.empty()) return std::string();
  return read_named_file(roots.file, roots.file);
}

// What the TLS library's own default paths would load, except that the named file is read here
// (so that a file that cannot be read is told, not passed over) and named once.
Status add_system_roots(X509_STORE* store) {
  const NamedRoots roots = named_roots();
  if (roots.file.empty()) {
    // A system without the file may keep its authorities in the folder alone.
    X509_STORE_load_file(store, X509_get_default_cert_file());
  } else {
    Result<std::string> named = named_certificates(roots);
    if (!named) return std::move(named).error();
    add_certificates(store, *named);
  }
  // The folder is looked up by hashed names during each check; one that is not there holds none.
  X509_STORE_load_path(store, roots.dir.empty() ? X509_get_default_cert_dir() : roots.dir.c_str());
  ERR_clear_error();
  return {};
}

}  // namespace vardune::platform
