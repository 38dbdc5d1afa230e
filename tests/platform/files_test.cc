// Files that programs share: the lock that writers of the settings take turns with.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/file_lock.h"
#include "support/temp_dir.h"

namespace vardune::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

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
