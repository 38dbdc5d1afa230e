// The certificate checks of every HTTPS request that this program sends through libcurl (the
// server's API and the release service), set in one place so that both trust the same
// authorities.
#pragma once

#include <curl/curl.h>

namespace vardune::api {

/// Sets the certificate checks of `handle`: the system's trusted authorities (on Windows its
/// certificate store: the Windows libcurl has no bundle file of its own), or no checks at all
/// with `accept_invalid_certs`.
void configure_tls(CURL* handle, bool accept_invalid_certs);

}  // namespace vardune::api
