#include "api/curl_tls.h"

namespace vardune::api {

void configure_tls(CURL* handle, bool accept_invalid_certs) {
#ifdef _WIN32
  // Windows keeps its trusted authorities in its own store, not in a file.
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  if (accept_invalid_certs) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

}  // namespace vardune::api
