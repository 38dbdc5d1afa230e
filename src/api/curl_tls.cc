#include "api/curl_tls.h"

namespace vardune::api {

std::vector<CurlOption> tls_options(bool accept_invalid_certs) {
  std::vector<CurlOption> options;
#ifdef _WIN32
  // Windows keeps its trusted authorities in its own store, not in a file.
  options.push_back({CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)});
#endif
  if (accept_invalid_certs) {
    options.push_back({CURLOPT_SSL_VERIFYPEER, 0L});
    options.push_back({CURLOPT_SSL_VERIFYHOST, 0L});
  }
  return options;
}

void configure_tls(CURL* handle, bool accept_invalid_certs) {
  for (const auto& [option, value] : tls_options(accept_invalid_certs)) curl_easy_setopt(handle, option, value);
}

}  // namespace vardune::api
