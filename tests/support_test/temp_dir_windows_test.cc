// A test's folder must go away in bounded time even while another process still holds a file
// in it: on Windows such a file can stay listed after it was deleted, until its holder lets go.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/temp_dir.h"

namespace vardune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TempDirTest, RemovalEndsWhileAFileInItIsHeldOpen) {
  auto dir = std::make_unique<testing::TempDir>("held");
  const fs::path root = dir->path();
  dir->write("a/held", "held");
  dir->write("a/b/other", "other");
  dir->write("loose", "loose");
  // As a child's output file is held by a process that outlives the test.
  HANDLE held = ::CreateFileW((root / "a" / "held").c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    dir.reset();
    removed = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!removed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const bool ended_while_held = removed;
  // Letting go also ends a removal that waits for it, so the test never hangs.
  ::CloseHandle(held);
  remover.join();

  EXPECT_TRUE(ended_while_held) << "the removal waited for the file's holder";
  EXPECT_FALSE(fs::exists(root / "loose"));
  EXPECT_FALSE(fs::exists(root / "a" / "b"));
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace vardune
