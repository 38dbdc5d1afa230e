#include "platform/trust_store.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/files.h"
#include "platform/terminal.h"
#include "platform/trust_store_read.h"

namespace vardune::platform {

namespace {

// A file of authorities is a few kilobytes, a whole bundle a few hundred.
constexpr std::uintmax_t kMaxRootsFile = 16u << 20;

constexpr const char* kReadme = "see \"Private certificate authorities\" in the README";

using InfoStack = std::unique_ptr<STACK_OF(X509_INFO), decltype([](STACK_OF(X509_INFO)* s) {
                                    sk_X509_INFO_pop_free(s, X509_INFO_free);
                                  })>;

// Every certificate and revocation list in `pem`, the way the TLS library reads a file of them.
InfoStack read_pem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  InfoStack infos(bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // Text after the last certificate that is none (a trailing comment) leaves an error behind.
  ERR_clear_error();
  return infos;
}

}  // namespace

NamedRoots named_roots() { return NamedRoots{env("SSL_CERT_FILE").value_or(""), env("SSL_CERT_DIR").value_or("")}; }

std::size_t count_certificates(std::string_view pem) {
  const InfoStack infos = read_pem(pem);
  std::size_t n = 0;
  for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
    if (sk_X509_INFO_value(infos.get(), i)->x509) ++n;
  }
  return n;
}

void add_certificates(X509_STORE* store, std::string_view pem) {
  const InfoStack infos = read_pem(pem);
  for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    // One that is there already is no failure.
    if (info->x509) X509_STORE_add_cert(store, info->x509);
    if (info->crl) X509_STORE_add_crl(store, info->crl);
  }
  ERR_clear_error();
}

Result<std::string> read_named_file(const std::filesystem::path& path, const std::string& shown) {
  auto unreadable = [&](Error why) {
    return Error("Could not read the certificate authorities in \"" + shown + "\", which SSL_CERT_FILE names",
                 std::move(why))
        .with_hint("Set `SSL_CERT_FILE` to a PEM file of certificates, or unset it (" + std::string(kReadme) + ")");
  };
  Result<std::string> text = read_file(path, kMaxRootsFile);
  if (!text) {
    if (text.error().code() == std::errc::file_too_large) return unreadable(Error("it is larger than 16 MiB"));
    return unreadable(std::move(text).error());
  }
  if (count_certificates(*text) == 0) return unreadable(Error("it holds no certificate in PEM form"));
  return text;
}

}  // namespace vardune::platform
