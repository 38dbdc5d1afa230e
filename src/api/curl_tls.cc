#include "api/curl_tls.h"

#include <openssl/x509_vfy.h>

namespace vardune::api {

// GCC 12 takes the long alternative of the option's value, moved from a temporary that holds the
// blob, for one that may be read before it is set; the blob is what is moved.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::vector<CurlOption> tls_options(bool accept_invalid_certs, const NamedRoots& roots, const std::string& named_pem) {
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
  // The certificates go as bytes that this program read, not as a path for the TLS library to
  // open: the relay connection trusts the very same, and a path that the library cannot open
  // (on Windows, a name outside the ANSI code page) is no gap between the two. The bytes take
  // the place of libcurl's own file, as SSL_CERT_FILE does for the relay connection.
  if (!named_pem.empty()) options.push_back({CURLOPT_CAINFO_BLOB, CurlBlob{named_pem}});
#ifndef _WIN32
  // The folder takes the place of libcurl's own; on Windows its certificates are in the bytes.
  if (!roots.dir.empty()) options.push_back({CURLOPT_CAPATH, roots.dir});
#else
  (void)roots;
#endif
  return options;
}
#pragma GCC diagnostic pop

Status configure_tls(CURL* handle, bool accept_invalid_certs) {
  const NamedRoots roots = platform::named_roots();
  std::string named_pem;
  if (!accept_invalid_certs) {
    Result<std::string> read = platform::named_certificates(roots);
    if (!read) return std::move(read).error();
    named_pem = std::move(*read);
  }
  for (const auto& [option, value] : tls_options(accept_invalid_certs, roots, named_pem)) {
    if (const long* number = std::get_if<long>(&value)) {
      curl_easy_setopt(handle, option, *number);
    } else if (const std::string* text = std::get_if<std::string>(&value)) {
      curl_easy_setopt(handle, option, text->c_str());
    } else {
      const std::string& bytes = std::get<CurlBlob>(value).bytes;
      curl_blob blob{const_cast<char*>(bytes.data()), bytes.size(), CURL_BLOB_COPY};
      curl_easy_setopt(handle, option, &blob);
    }
  }
  return {};
}

std::optional<Error> refused_certificate(CURLcode rc, long verify_result, std::string_view message,
                                         std::string_view host) {
  if (rc != CURLE_PEER_FAILED_VERIFICATION) return std::nullopt;
  // libcurl checks the name itself, after the TLS library found the chain good, and then leaves
  // "unspecified" as the verify result.
  if (message.find("subject name") != std::string_view::npos) {
    return platform::certificate_refused(X509_V_ERR_HOSTNAME_MISMATCH, host);
  }
  if (verify_result != X509_V_OK) return platform::certificate_refused(verify_result, host);
  return std::nullopt;
}

}  // namespace vardune::api
