// The certificate options both HTTPS clients get. Under wine, libcurl's import of the Windows
// store does not see a root that a test adds to it, so SystemTrustTest cannot show there that
// the store is asked; these are the exact options instead: without the store option the
// Windows libcurl trusts no authority at all and every release check fails.
#include <gtest/gtest.h>

#include <vector>

#include "api/curl_tls.h"

namespace vardune::api {
namespace {

struct Expected {
  CURLoption option;
  long value;
};

TEST(CurlTlsTest, OptionsOfEachSystemAndSetting) {
  const std::vector<Expected> store =
#ifdef _WIN32
      {{CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)}};
#else
      {};  // libcurl's own bundle path from the system
#endif
  struct Case {
    bool accept_invalid_certs;
    std::vector<Expected> extra;
  };
  const Case cases[] = {
      {false, {}},
      {true, {{CURLOPT_SSL_VERIFYPEER, 0L}, {CURLOPT_SSL_VERIFYHOST, 0L}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept_invalid_certs ? "invalid certificates accepted" : "checked");
    std::vector<Expected> want = store;
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    const auto got = tls_options(c.accept_invalid_certs);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].option, want[i].option) << i;
      EXPECT_EQ(got[i].value, want[i].value) << i;
    }
  }
}

}  // namespace
}  // namespace vardune::api
