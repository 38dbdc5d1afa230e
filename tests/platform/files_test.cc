// Files that programs share: a file created only where none is (never over one that appeared
// meanwhile), and the lock that writers of the settings take turns with.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/file_lock.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace vardune::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_back(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(FilesTest, ACreatedFileNeverReplacesOne) {
  TempDir tmp;
  const fs::path file = tmp.path() / "tunnels.yml";
  Result<bool> made = create_private_file(file, "example");
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_TRUE(*made);
  EXPECT_EQ(read_back(file), "example");

  testing::write_file(file, "the user's own");
  made = create_private_file(file, "example");
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_FALSE(*made) << "something was there";
  EXPECT_EQ(read_back(file), "the user's own");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1) << "temporary file left";

  EXPECT_FALSE(create_private_file(tmp.path() / "missing" / "tunnels.yml", "x").ok());
}

TEST(FileLockTest, OneHolderAtATimeAcrossThreads) {
  TempDir tmp;
  const fs::path path = tmp.path() / "config.json.lock";
  auto first = FileLock::try_lock(path);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(*first);
  bool taken_meanwhile = true;
  std::thread([&] {
    auto second = FileLock::try_lock(path);
    taken_meanwhile = !second.ok() || second->has_value();
  }).join();
  EXPECT_FALSE(taken_meanwhile) << "a second holder while the first holds it";

  first->reset();
  auto again = FileLock::try_lock(path);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_TRUE(*again) << "free once the holder let go";
  EXPECT_TRUE(fs::exists(path)) << "the lock file stays";

  EXPECT_FALSE(FileLock::try_lock(tmp.path() / "missing" / "x.lock").ok());
}

}  // namespace
}  // namespace vardune::platform
