// The certificate options both HTTPS clients get. Under wine, libcurl's import of the Windows
// store does not see a root that a test adds to it, so SystemTrustTest cannot show there that
// the store is asked; these are the exact options instead: without the store option the
// Windows libcurl trusts no authority at all and every release check fails.
#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <optional>
#include <string>
#include <vector>

#include "api/curl_tls.h"

namespace vardune::api {
namespace {

TEST(CurlTlsTest, OptionsOfEachSystemAndSetting) {
  const std::vector<CurlOption> store =
#ifdef _WIN32
      {{CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)}};
#else
      {};  // libcurl's own bundle path from the system
#endif
  const std::vector<CurlOption> unchecked = {{CURLOPT_SSL_VERIFYPEER, 0L}, {CURLOPT_SSL_VERIFYHOST, 0L}};
  const std::string pem = "-----BEGIN CERTIFICATE-----\n...";
  const CurlOption named_bytes = {CURLOPT_CAINFO_BLOB, CurlBlob{pem}};
#ifdef _WIN32
  // The folder's certificates are among the bytes: the TLS library cannot open every folder.
  const std::vector<CurlOption> folder = {};
#else
  const std::vector<CurlOption> folder = {{CURLOPT_CAPATH, std::string("/ca/dir")}};
#endif
  auto then = [](CurlOption first, std::vector<CurlOption> rest) {
    rest.insert(rest.begin(), std::move(first));
    return rest;
  };
  struct Case {
    bool accept_invalid_certs;
    NamedRoots roots;
    std::string named_pem;
    std::vector<CurlOption> extra;
    const char* why;
  };
  const Case cases[] = {
      {false, {}, "", {}, "the system's authorities alone"},
      {true, {}, "", unchecked, "no checks"},
      {false, {"/ca/private.pem", ""}, pem, {named_bytes},
       "a file of authorities, as bytes the program read, as the relay connection takes them"},
      {false, {"", "/ca/dir"}, "", folder, "a folder of them"},
      {false, {"/ca/f.pem", "/ca/dir"}, pem, then(named_bytes, folder), "both"},
      {true, {"/ca/f.pem", "/ca/dir"}, "", unchecked, "nothing to trust when nothing is checked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<CurlOption> want = store;
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    const auto got = tls_options(c.accept_invalid_certs, c.roots, c.named_pem);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].option, want[i].option) << i;
      EXPECT_EQ(got[i].value, want[i].value) << i;
    }
  }
}

// libcurl ends a refused certificate with one code; why is in the TLS library's verify result,
// except for the name, which libcurl checks itself and reports in its message only, leaving
// "unspecified" (1) as the verify result.
TEST(CurlTlsTest, RefusedCertificatesAreToldFromLibcurlsResult) {
  struct Case {
    CURLcode rc;
    long verify_result;
    const char* message;
    std::optional<std::string> want;
    const char* why;
  };
  const Case cases[] = {
      {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_HAS_EXPIRED, "SSL certificate problem: certificate has expired",
       "The certificate of \"relay.test\" has expired", "the verify result says why"},
      {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_UNSPECIFIED,
       "SSL: no alternative certificate subject name matches target host name 'relay.test'",
       "The certificate of \"relay.test\" is made for another name", "libcurl's own check of the name"},
      {CURLE_PEER_FAILED_VERIFICATION, X509_V_OK, "SSL: could not get peer certificate", std::nullopt,
       "nothing says why: libcurl's words stay"},
      {CURLE_SSL_CONNECT_ERROR, X509_V_ERR_CERT_HAS_EXPIRED, "wrong version number", std::nullopt,
       "no refusal, whatever an earlier check left behind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::optional<Error> got = refused_certificate(c.rc, c.verify_result, c.message, "relay.test");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? got->to_string() : "none");
    if (!got) continue;
    EXPECT_EQ(got->message(), *c.want);
    EXPECT_TRUE(platform::refused_certificate(*got));
  }
}

}  // namespace
}  // namespace vardune::api
