// The real `vardune` binary with a settings file or manifest that is not a regular file (a FIFO
// that nobody writes, a socket, a device): every command stops at once and names the file,
// instead of waiting for ever for a writer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vardune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far more than any of these commands needs to fail; a command that waits for a writer is still
// waiting then.
constexpr auto kBound = 20s;

struct Ended {
  int status = -1;  // -1: still running at the bound
  double seconds = 0;
  std::string err;
};

Ended run(const fs::path& home, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const auto began = std::chrono::steady_clock::now();
  fake::Child child(VARDUNE_BINARY, home, args, env);
  Ended r;
  r.status = child.wait(kBound);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  r.err = child.err();
  return r;
}

void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  path.native().copy(address.sun_path, path.native().size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);  // the name stays
}

TEST(SpecialSettingsProcessTest, EveryCommandRefusesASettingsFileThatIsNotAFile) {
  const testing::TempDir dir("special");
  const fs::path home = dir.path() / "home";
  const fs::path settings = dir.path() / "config" / "vardune";
  const std::vector<std::string> env{"XDG_CONFIG_HOME=" + (dir.path() / "config").string()};
  // A relay and token from the environment, so that `start` gets as far as its manifest.
  std::vector<std::string> linked = env;
  linked.push_back("VARDUNE_SERVER=http://127.0.0.1:9");
  linked.push_back("VARDUNE_TOKEN=t");

  struct Case {
    std::string file;        // in the settings folder
    void (*make)(const fs::path&);
    std::string kind;        // as the message names it
    std::vector<std::string> args;
    bool with_server = false;
  };
  const std::string config = "config.json", manifest = "tunnels.yml";
  const Case cases[] = {
      {config, make_fifo, "a named pipe", {"config", "show"}},
      {config, make_fifo, "a named pipe", {"start"}},
      {config, make_fifo, "a named pipe", {"http", "3000", "--plain"}},
      {config, make_fifo, "a named pipe", {"ls"}},
      {config, make_fifo, "a named pipe", {"logout"}},
      {manifest, make_fifo, "a named pipe", {"start"}, true},
      {config, make_socket, "a socket", {"config", "show"}},
      {manifest, make_socket, "a socket", {"start"}, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(settings);
    fs::create_directories(settings);
    const fs::path file = settings / c.file;
    c.make(file);
    std::string command;
    for (const auto& a : c.args) command += (command.empty() ? "" : " ") + a;
    const Ended r = run(home, c.args, c.with_server ? linked : env);
    std::cout << "[  special ] " << c.kind << " as " << c.file << ", " << command << ": "
              << (r.status < 0 ? "still waiting after " : "ended after ") << r.seconds << " s" << std::endl;
    EXPECT_EQ(r.status, 1) << command << " with " << c.kind << " as " << c.file
                           << (r.status < 0 ? ": still waiting" : "");
    EXPECT_EQ(r.err, "✗ Could not read " + file.string() + ": it is " + c.kind + ", not a regular file\n")
        << command;
    EXPECT_EQ(fs::symlink_status(file).type(), c.make == make_fifo ? fs::file_type::fifo : fs::file_type::socket)
        << command << ": the file is left as it was";
  }
}

}  // namespace
}  // namespace vardune
