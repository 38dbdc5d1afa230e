// Asking a downloaded build for its version before it replaces anything: a stand-in build
// (build/fake_build) that answers, fails, floods, never ends or leaves a program of its own
// running, and what comes back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/self_update.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vardune::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;

const fs::path kFakeBuild = std::string(VARDUNE_BUILD_DIR) + "/fake_build" + VARDUNE_EXE_SUFFIX;

std::string outcome(const Result<std::string>& said) { return said ? *said : "error: " + said.error().to_string(); }

TEST(VersionOutputTest, WhatABuildSaysOrWhyItSaysNothing) {
  // Its own environment must never reach the build.
  ScopedEnv token("VARDUNE_TOKEN", "device-token-1");
  struct Case {
    const char* mode;
    std::chrono::seconds limit;
    std::string outcome;
    const char* reason;
  };
  const Case cases[] = {
      {"say", 60s, "vardune 0.3.6\n", "a build that answers"},
      {"token", 60s, "vardune 0.3.6\n", "the device token is not in its environment"},
      {"exit:3", 60s, "error: --version ended with exit status 3", "an answer with a failure status does not count"},
      {"flood", 60s, "error: --version wrote more than 4096 bytes", "no build says that much"},
      {"hang", 1s, "error: --version gave no answer within 1 s", "a build that never ends is ended at the limit"},
      {"leave", 60s, "vardune 0.3.6\n",
       "a program that it left running holds the output open: the answer counts once the build has ended"},
  };
  for (const auto& c : cases) {
    ScopedEnv mode("VARDUNE_FAKE_BUILD", c.mode);
    EXPECT_EQ(outcome(version_output(kFakeBuild, c.limit)), c.outcome) << c.reason;
  }
}

TEST(VersionOutputTest, WhatIsNotAProgramDoesNotStart) {
  testing::TempDir dir("version-output");
  const fs::path data = dir.write("vardune-data", "MZ and then nothing that runs");
  fs::permissions(data, fs::perms(0755), fs::perm_options::replace);
  const Result<std::string> said = version_output(data, 60s);
  ASSERT_FALSE(said) << *said;
  EXPECT_TRUE(said.error().to_string().starts_with("it does not start: ")) << said.error().to_string();
  EXPECT_FALSE(version_output(dir.path() / "missing", 60s)) << "a file that is not there";
}

}  // namespace
}  // namespace vardune::platform
