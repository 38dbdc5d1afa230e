// vardune.exe keeps its settings under the user's roaming application-data folder: with
// nothing in the environment pointing elsewhere, `config set` writes there and `config get` and
// `config show` read it back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/process_run.h"

namespace vardune {
namespace {

namespace fs = std::filesystem;

TEST(AppDataProcessTest, ConfigLivesUnderTheRoamingApplicationData) {
  const char* appdata = std::getenv("APPDATA");
  ASSERT_NE(appdata, nullptr) << "wine and Windows set APPDATA for every process";
  const fs::path folder = fs::path(appdata) / "vardune";
  const fs::path file = folder / "config.json";
  if (fs::exists(file)) GTEST_SKIP() << "this user's own settings are in " << file.string() << ": left alone";
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } cleanup{folder};

  testing::ScratchHome home("appdata");
  // An empty APPDATA leaves the program to ask the shell for the folder.
  auto run = [&](const std::vector<std::string>& args) { return home.run(VARDUNE_BINARY, args, "APPDATA="); };
  auto set = run({"config", "set", "server-url", "relay.example"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "Set server-url = https://relay.example\n");
  ASSERT_TRUE(fs::exists(file)) << "no settings file in " << folder.string();
  EXPECT_NE(testing::read_all(file).find("\"server_url\": \"https://relay.example\""), std::string::npos) << testing::read_all(file);
  EXPECT_FALSE(fs::exists(home.config_file())) << "written to the scratch folder instead";

  auto get = run({"config", "get", "server-url"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "https://relay.example\n");
  auto show = run({"config", "show"});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out,
            "server-url:           https://relay.example\n"
            "accept-invalid-certs: false\n"
            "device-token:         (not set)\n");
}

}  // namespace
}  // namespace vardune
