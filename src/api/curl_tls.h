// The certificate checks of every HTTPS request that this program sends through libcurl (the
// server's API and the release service), set in one place so that both trust the same
// authorities.
#pragma once

#include <curl/curl.h>

#include <vector>

namespace vardune::api {

struct CurlOption {
  CURLoption option;
  long value;
};

/// The options configure_tls() sets, in order: the system's trusted authorities (on Windows its
/// certificate store: the Windows libcurl has no bundle file of its own), or no checks at all
/// with `accept_invalid_certs`.
std::vector<CurlOption> tls_options(bool accept_invalid_certs);

/// Sets the certificate checks of `handle`.
void configure_tls(CURL* handle, bool accept_invalid_certs);

}  // namespace vardune::api
