// Every program that these tests start, and every release check run inside them, inherits a
// release address on loopback whose port refuses connections, so that no test ever asks the
// real forge. Tests of the release check point VARDUNE_RELEASE_URL at their own fake forge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/test_env.h"

namespace vardune {
namespace {

const bool kForgeOnLoopback = [] {
  ::setenv("VARDUNE_RELEASE_URL", "http://127.0.0.1:1", /*overwrite=*/1);
  return true;
}();

TEST(NoRealForgeTest, ReleaseChecksOfTestsStayOnLoopback) {
  ASSERT_TRUE(kForgeOnLoopback);
  EXPECT_TRUE(std::string(std::getenv("VARDUNE_RELEASE_URL")).starts_with("http://127.0.0.1:"));
}

}  // namespace
}  // namespace vardune
