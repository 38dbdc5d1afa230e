// Files that programs share: a file created only where none is (never over one that appeared
// meanwhile), and the lock that writers of the settings take turns with.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_lock.h"
#include "platform/files.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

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

// Names that hold no file to read: each is refused at once and says what it is, instead of
// waiting for a writer (a named pipe nobody writes), failing with an unclear code (a socket) or
// reading what a device gives. A folder keeps the system's own message.
TEST(FilesTest, OnlyRegularFilesAreRead) {
  TempDir tmp;
  struct Case {
    fs::path path;
    std::string want;  // the error's text; empty: read, giving "text"
    const char* why;
  };
  std::vector<Case> cases = {
      {tmp.path() / "file", "", "a regular file is read whole"},
      {tmp.path(), "Is a directory", "a folder"},
  };
  testing::write_file(tmp.path() / "file", "text");
#ifdef _WIN32
  const std::wstring pipe_name = L"\\\\.\\pipe\\vardune-files-test-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE pipe = ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096,
                                   4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  cases.push_back({fs::path(pipe_name), "it is a named pipe, not a regular file", "a pipe that nobody writes"});
  cases.push_back({fs::path(L"NUL"), "it is a device, not a regular file", "the null device"});
#else
  const fs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({fifo, "it is a named pipe, not a regular file", "a FIFO that nobody writes"});
  const fs::path socket_path = tmp.path() / "socket";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket_path.native().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  cases.push_back({socket_path, "it is a socket, not a regular file", "a socket"});
  cases.push_back({"/dev/null", "it is a device, not a regular file", "a device"});
  fs::create_symlink(fifo, tmp.path() / "link-to-fifo");
  cases.push_back({tmp.path() / "link-to-fifo", "it is a named pipe, not a regular file", "a link to a FIFO"});
#endif
  for (const auto& c : cases) {
    auto got = read_file(c.path, 1 << 20);
    if (c.want.empty()) {
      EXPECT_EQ(got.ok() ? *got : got.error().to_string(), "text") << c.why;
    } else {
      EXPECT_EQ(got.ok() ? "read: " + *got : got.error().to_string(), c.want) << c.why;
    }
  }
#ifdef _WIN32
  ::CloseHandle(pipe);
#endif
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
