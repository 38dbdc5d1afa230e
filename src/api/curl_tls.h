// The certificate checks of every HTTPS request that this program sends through libcurl (the
// server's API and the release service), set in one place so that both trust the same
// authorities, and the same as the relay connection does; and a refusal said in the same words.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/trust_store.h"

namespace vardune::api {

/// Bytes that libcurl copies (a curl_blob).
struct CurlBlob {
  std::string bytes;
  bool operator==(const CurlBlob&) const = default;
};

struct CurlOption {
  CURLoption option;
  std::variant<long, std::string, CurlBlob> value;
  bool operator==(const CurlOption&) const = default;
};

/// Authorities that the user names besides the system's own (SSL_CERT_FILE, SSL_CERT_DIR).
/// libcurl does not read the variables (Debian's is built with a bundle file of its own), so
/// they are passed on to it.
using NamedRoots = platform::NamedRoots;

/// The options configure_tls() sets, in order: the system's trusted authorities (on Windows its
/// certificate store: the Windows libcurl has no bundle file of its own), then no checks at all
/// with `accept_invalid_certs`, or else the named authorities: `named_pem` (their certificates
/// as platform::named_certificates() read them) in the place of libcurl's file, and here the
/// folders of `roots.dir` in the place of its folder.
std::vector<CurlOption> tls_options(bool accept_invalid_certs, const NamedRoots& roots, const std::string& named_pem);

/// Sets the certificate checks of `handle`, with the authorities that the environment names.
/// Fails as platform::named_certificates() does, before anything is sent.
Status configure_tls(CURL* handle, bool accept_invalid_certs);

/// The words for a transfer to `host` (an IPv6 address without brackets) that ended with `rc`,
/// libcurl's `message` and the TLS library's `verify_result` (CURLINFO_SSL_VERIFYRESULT): a
/// refused certificate as platform::certificate_refused() says it, the way the relay connection
/// says it; nothing for any other failure.
std::optional<Error> refused_certificate(CURLcode rc, long verify_result, std::string_view message,
                                         std::string_view host);

}  // namespace vardune::api
