/*
 * Shared trust-store code for both systems. PEM text is parsed by the TLS library into a stack of
 * certificate and revocation-list entries, which are then counted or added to an X509_STORE.
 * read_named_file reads the SSL_CERT_FILE file under a size cap and checks that it holds a
 * certificate. certificate_refused turns a verify result into a worded Error whose code sits in a
 * private category, and refused_certificate recognises refusals by that category alone.
 */
#include "platform/trust_store.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <system_error>

#include "platform/files.h"
#include "platform/terminal.h"
#include "platform/trust_store_read.h"

namespace vardune::platform {

namespace {

// A file of authorities is a few kilobytes, a whole bundle a few hundred.
constexpr std::uintmax_t kMaxRootsFile = 16u << 20;

constexpr const char* kReadme = "see \"Private certificate authorities\" in the README";

// Carried by every refusal, so that callers can tell one apart without reading its words. The
// value is the TLS library's verify result.
class RefusalCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "certificate refused"; }
  std::string message(int value) const override { return X509_verify_cert_error_string(value); }
};

// A function-local static gives one instance for the whole program. Error categories compare by
// address, so every refusal must use this one.
const std::error_category& refusal_category() {
  static const RefusalCategory category;
  return category;
}

using InfoStack = std::unique_ptr<STACK_OF(X509_INFO), decltype([](STACK_OF(X509_INFO)* s) {
                                    // Frees each entry, then the stack itself.
                                    sk_X509_INFO_pop_free(s, X509_INFO_free);
                                  })>;

// Every certificate and revocation list in `pem`, the way the TLS library reads a file of them.
InfoStack read_pem(std::string_view pem) {
  // A read-only memory BIO over the caller's text, which stays alive for the whole read.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  // If the BIO could not be made, the stack is empty, and callers treat that as no certificates.
  InfoStack infos(bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // Text after the last certificate that is none (a trailing comment) leaves an error behind.
  ERR_clear_error();
  return infos;
}

}  // namespace

// An unset variable becomes an empty string, the header's mark for "not named".
NamedRoots named_roots() { return NamedRoots{env("SSL_CERT_FILE").value_or(""), env("SSL_CERT_DIR").value_or("")}; }

std::size_t count_certificates(std::string_view pem) {
  const InfoStack infos = read_pem(pem);
  std::size_t n = 0;
  // The null check makes unparsable text count as zero. Entries that hold only a revocation list
  // are not counted.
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
  // Clears errors left by duplicate adds, so a later TLS call does not take them for its own.
  ERR_clear_error();
}

Result<std::string> read_named_file(const std::filesystem::path& path, const std::string& shown) {
  auto unreadable = [&](Error why) {
    return Error("Could not read the certificate authorities in \"" + shown + "\", which SSL_CERT_FILE names",
                 std::move(why))
        .with_hint("Set `SSL_CERT_FILE` to a PEM file of certificates, or unset it (" + std::string(kReadme) + ")");
  };
  // read_file stops at kMaxRootsFile, 16u << 20 = 16,777,216 bytes, and fails with file_too_large
  // beyond it.
  Result<std::string> text = read_file(path, kMaxRootsFile);
  if (!text) {
    if (text.error().code() == std::errc::file_too_large) return unreadable(Error("it is larger than 16 MiB"));
    return unreadable(std::move(text).error());
  }
  // A file that reads but holds no PEM certificate, such as an empty one, fails here instead of
  // adding nothing.
  if (count_certificates(*text) == 0) return unreadable(Error("it holds no certificate in PEM form"));
  return text;
}

Error certificate_refused(long verify_result, std::string_view host) {
  const std::string of = "The certificate of " + quoted_for_message(host);
  std::string sentence;
  std::string hint;
  // Related codes share one sentence and hint. Any other code falls to default, which gets the
  // library's words and no hint.
  switch (verify_result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      sentence = of + " has expired";
      hint = "If this machine's date and time are right, the server's owner must renew the certificate";
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      sentence = of + " is not valid yet";
      hint = "Check this machine's date and time";
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      sentence = of + " is made for another name";
      hint = "Use the server's address as its certificate names it";
      break;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      sentence = of + " is self-signed: no authority that this machine trusts vouches for it";
      hint = "To trust it, name the certificate itself in `SSL_CERT_FILE` (" + std::string(kReadme) + ")";
      break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      sentence = of + " comes from an authority that this machine does not trust";
      hint = "If the authority is your own, name its certificate in `SSL_CERT_FILE` (" + std::string(kReadme) + ")";
      break;
    default:
      sentence = of + " was refused: " + X509_verify_cert_error_string(verify_result);
      break;
  }
  // The code is the verify result in the refusal category, so refused_certificate recognises it
  // and message() gives the library's text again.
  Error refused = Error::from_code(std::error_code(static_cast<int>(verify_result), refusal_category()), sentence);
  // Only the default branch leaves the hint empty.
  if (hint.empty()) return refused;
  return std::move(refused).with_hint(std::move(hint));
}

// Compares only the category of the error's code, not its value.
bool refused_certificate(const Error& error) { return error.code().category() == refusal_category(); }

}  // namespace vardune::platform
