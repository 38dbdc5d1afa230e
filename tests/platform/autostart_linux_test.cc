#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/process_run.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vardune::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::ScopedEnv;

class AutostartTest : public ::testing::Test {
 protected:
  fs::path entry() const { return dir_.path() / "autostart" / "vardune.desktop"; }

  testing::TempDir dir_{"autostart"};
  ScopedEnv config_{"XDG_CONFIG_HOME", dir_.str()};
};

TEST_F(AutostartTest, SwitchingOnWritesTheEntryAndOffRemovesIt) {
  EXPECT_FALSE(launch_at_login());

  Result<bool> on = set_launch_at_login(true, "/home/a b/vardune");
  ASSERT_TRUE(on) << on.error().to_string();
  EXPECT_TRUE(*on);
  EXPECT_TRUE(launch_at_login());
  EXPECT_NE(read_all(entry()).find("\nExec=\"/home/a b/vardune\" gui --hidden\n"), std::string::npos);

  // A moved program replaces the old entry; a path that needs no quotes gets none.
  ASSERT_TRUE(set_launch_at_login(true, "/opt/vardune"));
  EXPECT_NE(read_all(entry()).find("\nExec=/opt/vardune gui --hidden\n"), std::string::npos);

  for (int round = 0; round < 2; ++round) {  // the second time there is nothing left to remove
    Result<bool> off = set_launch_at_login(false, "/opt/vardune");
    ASSERT_TRUE(off) << "round " << round << ": " << off.error().to_string();
    EXPECT_TRUE(*off);
    EXPECT_FALSE(launch_at_login());
  }
}

TEST_F(AutostartTest, AnEntryThatCannotChangeIsAnErrorNamingIt) {
  // Something that is not a file sits where the entry goes: it can be neither replaced nor removed.
  fs::create_directories(entry() / "in-the-way");
  Result<bool> on = set_launch_at_login(true, "/opt/vardune");
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().message().starts_with("Could not write " + entry().string())) << on.error().to_string();
  Result<bool> off = set_launch_at_login(false, "/opt/vardune");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "Could not remove " + entry().string());
  EXPECT_TRUE(fs::is_directory(entry()));
}

}  // namespace
}  // namespace vardune::platform
