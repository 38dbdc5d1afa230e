// Asking a downloaded build for its version before it replaces anything: a stand-in build
// (build/fake_build) that answers, fails, floods, never ends or leaves a program of its own
// running, and what comes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

// A build that does not start names itself and says why in words a user can act on: the system's
// code for "no program" is no reason ("Unknown error code"), nor is "No such file or directory" for
// a file that is there. Which of the two codes a damaged program gets is the loader's choice (two
// wine builds gave them the other way round for the same two files), so either sentence counts
// for either file; what may never come back is the bare code or a missing file.
TEST(VersionOutputTest, WhatIsNotAProgramDoesNotStartAndSaysWhy) {
  testing::TempDir dir("version-output");
#ifdef _WIN32
  const std::vector<std::string> not_a_program = {"it is not a program that this system can run (error 193)",
                                                  "the system finds no program in it (error 2)"};
#else
  const std::vector<std::string> not_a_program = {"Exec format error"};
#endif
  const fs::path cut = dir.write("vardune-cut", "MZ\x90" + std::string(2000, '\0'));
  const fs::path noise = dir.write("vardune-noise", "MZ and then nothing that runs");
  const struct {
    fs::path program;
    std::vector<std::string> reasons;
    const char* why;
  } cases[] = {
      {cut, not_a_program, "the head of a program, cut short"},
      {noise, not_a_program, "the signature, then text"},
      {dir.path() / "missing", {"No such file or directory"}, "a file that is not there"},
  };
  for (const auto& c : cases) {
    if (fs::exists(c.program)) fs::permissions(c.program, fs::perms(0755), fs::perm_options::replace);
    const std::string said = outcome(version_output(c.program, 60s));
    const std::string head = "error: " + c.program.string() + " does not start: ";
    std::vector<std::string> allowed;
    for (const auto& reason : c.reasons) allowed.push_back(head + reason);
    EXPECT_THAT(allowed, ::testing::Contains(said)) << c.why;
  }
}

}  // namespace
}  // namespace vardune::platform
