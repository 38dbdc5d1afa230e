// The certificate authorities that this machine trusts, for checking a TLS server, and the words
// for a server certificate that the check refused. Both TLS clients (the relay connection and
// libcurl) take their trust and their refusals from here, so that they trust alike and say the
// same.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

typedef struct x509_store_st X509_STORE;

namespace vardune::platform {

/// Authorities that the user names besides the system's own: SSL_CERT_FILE (a PEM file of
/// certificates) and SSL_CERT_DIR (folders of them, separated by ":", on Windows by ";"), each
/// when set and not empty. Read as Unicode on Windows. Empty: not named.
struct NamedRoots {
  std::string file;
  std::string dir;
};

NamedRoots named_roots();

/// The certificates that the user names as PEM text, read by this program (never by the TLS
/// library from a path, which on Windows cannot take every name): those of `roots.file`, and on
/// Windows those of every file in the folders of `roots.dir` as well (elsewhere the TLS
/// library looks a folder's certificates up by their hashed names when it needs them). Empty
/// when nothing is named. A named file that cannot be read, or that holds no certificate, fails
/// with an error that names it; a file in a folder that is not a certificate is passed over.
Result<std::string> named_certificates(const NamedRoots& roots);

/// Adds the authorities that this machine trusts to `store`: the system's (the OpenSSL default
/// locations here, the system's root certificate store on Windows) and those of named_roots().
/// SSL_CERT_FILE takes the place of the system's file, SSL_CERT_DIR of its folder. Fails as
/// named_certificates() does.
Status add_system_roots(X509_STORE* store);

/// Why the check refused the certificate that `host` (the name or address the server was
/// reached by) presented, in words, with the next step as the hint: from the TLS library's
/// verify result (an X509_V_ERR_* code). refused_certificate() holds for it.
Error certificate_refused(long verify_result, std::string_view host);

/// Whether `error`, or the error it gives context to, is one of certificate_refused().
bool refused_certificate(const Error& error);

}  // namespace vardune::platform
