// The certificate checks of every HTTPS request that this program sends through libcurl (the
// server's API and the release service), set in one place so that both trust the same
// authorities, and the same as the relay connection does.
#pragma once

#include <curl/curl.h>

#include <string>
#include <variant>
#include <vector>

namespace vardune::api {

struct CurlOption {
  CURLoption option;
  std::variant<long, std::string> value;
  bool operator==(const CurlOption&) const = default;
};

/// Authorities that the user names besides the system's own, through SSL_CERT_FILE (a file of
/// certificates) and SSL_CERT_DIR (a folder of them). The relay connection's TLS library reads
/// both variables itself; libcurl does not (Debian's is built with a bundle file of its own), so
/// they are passed on to it. Empty: not named.
struct NamedRoots {
  std::string file;
  std::string dir;
};

/// The two variables, each when set and not empty.
NamedRoots named_roots();

/// The options configure_tls() sets, in order: the system's trusted authorities (on Windows its
/// certificate store: the Windows libcurl has no bundle file of its own), then no checks at all
/// with `accept_invalid_certs`, or else each of `roots` that is named.
std::vector<CurlOption> tls_options(bool accept_invalid_certs, const NamedRoots& roots);

/// Sets the certificate checks of `handle`, with the roots that the environment names.
void configure_tls(CURL* handle, bool accept_invalid_certs);

}  // namespace vardune::api
