#include "api/curl_tls.h"

#include "platform/terminal.h"

namespace vardune::api {

NamedRoots named_roots() {
  return NamedRoots{platform::env("SSL_CERT_FILE").value_or(""), platform::env("SSL_CERT_DIR").value_or("")};
}

std::vector<CurlOption> tls_options(bool accept_invalid_certs, const NamedRoots& roots) {
  std::vector<CurlOption> options;
#ifdef _WIN32
  // Windows keeps its trusted authorities in its own store, not in a file.
  options.push_back({CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)});
#endif
  if (accept_invalid_certs) {
    options.push_back({CURLOPT_SSL_VERIFYPEER, 0L});
    options.push_back({CURLOPT_SSL_VERIFYHOST, 0L});
    return options;
  }
  // Each takes the place of libcurl's own file or folder, as each variable does for the relay
  // connection; the other of the two still holds the system's authorities.
  if (!roots.file.empty()) options.push_back({CURLOPT_CAINFO, roots.file});
  if (!roots.dir.empty()) options.push_back({CURLOPT_CAPATH, roots.dir});
  return options;
}

void configure_tls(CURL* handle, bool accept_invalid_certs) {
  for (const auto& [option, value] : tls_options(accept_invalid_certs, named_roots())) {
    if (const long* number = std::get_if<long>(&value)) {
      curl_easy_setopt(handle, option, *number);
    } else {
      curl_easy_setopt(handle, option, std::get<std::string>(value).c_str());
    }
  }
}

}  // namespace vardune::api
