// What the two systems' trust stores share: reading certificates from PEM text and from the
// file that SSL_CERT_FILE names. Included only by the trust_store sources.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

typedef struct x509_store_st X509_STORE;

namespace vardune::platform {

/// How many certificates the PEM text holds.
std::size_t count_certificates(std::string_view pem);

/// Adds every certificate and revocation list of the PEM text to `store`.
void add_certificates(X509_STORE* store, std::string_view pem);

/// The content of the file that SSL_CERT_FILE names (`path`, shown to the user as `shown`).
/// Fails, naming it, when it cannot be read or holds no certificate.
Result<std::string> read_named_file(const std::filesystem::path& path, const std::string& shown);

}  // namespace vardune::platform
