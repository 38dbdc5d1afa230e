// The lock that one process holds for its whole life (the desktop), and the process id it leaves
// for the others to read.
#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace vardune::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string lock_file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(InstanceLockTest, OneHolderAtATimeWhoseIdTheOthersRead) {
  TempDir tmp;
  const fs::path path = tmp.path() / "gui.lock";
  // The last holder's id, longer than ours: cut to ours.
  std::ofstream(path, std::ios::binary) << "123456789012\n";
  auto first = InstanceLock::try_take(path);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(lock_file_text(path), format_lock_file(current_process_id()));
  // While it is held: on Windows a locked range cannot be read by other handles, so the lock lies
  // past the id.
  EXPECT_EQ(InstanceLock::holder(path), current_process_id());

  bool taken_meanwhile = true;
  std::thread([&] {
    auto second = InstanceLock::try_take(path);
    taken_meanwhile = !second.ok() || second->has_value();
  }).join();
  EXPECT_FALSE(taken_meanwhile) << "a second holder while the first holds it";

  (*first)->release();
  auto again = InstanceLock::try_take(path);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_TRUE(again->has_value()) << "free once the holder let go";

  EXPECT_FALSE(InstanceLock::try_take(tmp.path() / "missing" / "gui.lock").ok());
  EXPECT_EQ(InstanceLock::holder(tmp.path() / "missing" / "gui.lock"), std::nullopt);
}

TEST(InstanceLockTest, TheHoldersIdOnlyWhenItIsWhole) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> want;
    const char* why;
  };
  const Case cases[] = {
      {"4242\n", 4242u, "as the holder writes it"},
      {"4294967295\n", 4294967295u, "the highest id"},
      {"4242\n17\n", 4242u, "the rest of a longer id before it is cut"},
      {"4242", std::nullopt, "no line feed yet: still being written"},
      {"", std::nullopt, "a holder that has not written it yet"},
      {"\n", std::nullopt, "an empty line"},
      {"0\n", std::nullopt, "no process"},
      {"4294967296\n", std::nullopt, "above 32 bits"},
      {"+4242\n", std::nullopt, "a sign"},
      {"42 42\n", std::nullopt, "a blank"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_lock_file(c.text), c.want) << c.why;
}

TEST(InstanceLockTest, NeverWritesThroughASymbolicLink) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links (the file sits in the user's own profile on Windows)";
#else
  TempDir tmp;
  const fs::path victim = tmp.path() / "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, tmp.path() / "gui.lock");
  EXPECT_FALSE(InstanceLock::try_take(tmp.path() / "gui.lock").ok());
  EXPECT_EQ(lock_file_text(victim), "precious");
#endif
}

}  // namespace
}  // namespace vardune::platform
