// scripts/demo.sh as a new user runs it from the README: a folder to publish that is not there
// is named as missing before anything starts; a folder that is there is published and visited.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/process_run.h"

namespace vardune {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOutcome;

const fs::path kDemo = VARDUNE_SOURCE_DIR "/scripts/demo.sh";

class DemoScriptTest : public ::testing::Test {
 protected:
  ProcessOutcome demo(const std::vector<std::string>& args) {
    return home_.run(kDemo, args, "BUILD_DIR=" + testing::shell_quoted(VARDUNE_BUILD_DIR));
  }

  testing::ScratchHome home_{"demo"};
};

TEST_F(DemoScriptTest, AFolderThatIsNotThereIsNamedSo) {
  const fs::path file = home_.dir() / "notes.txt";
  std::ofstream(file) << "a file";
  struct Case {
    std::string what;
    std::string error;
  };
  const Case cases[] = {
      {"./nosuch", "demo: the folder ./nosuch does not exist\n"},
      {(home_.dir() / "no such" / "site").string(), "demo: the folder " + (home_.dir() / "no such" / "site").string() + " does not exist\n"},
      {file.string(), "demo: " + file.string() + " is not a folder\n"},
  };
  for (const auto& c : cases) {
    ProcessOutcome r = demo({c.what, "--once"});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.error) << c.what;
    EXPECT_EQ(r.out, "") << c.what << ": nothing is started for it";
  }
}

TEST_F(DemoScriptTest, AFolderIsPublishedAndVisited) {
  const fs::path site = home_.dir() / "site";
  fs::create_directories(site);
  std::ofstream(site / "index.html") << "hello from the folder\n";
  ProcessOutcome r = demo({site.string(), "--once"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("$ vardune serve " + site.string() + " --plain"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("hello from the folder"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vardune
