#include "platform/trust_store.h"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace vardune::platform {

Status add_system_roots(X509_STORE* store) {
  if (X509_STORE_set_default_paths(store) != 1) {
    const unsigned long code = ERR_get_error();
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return Error(text);
  }
  return {};
}

}  // namespace vardune::platform
