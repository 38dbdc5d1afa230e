// A later start sends the token and its link only to a listener of its own user: with a stale
// instance file, another user's program may hold the port it names. Windows accounts cannot be
// made under wine, where every Windows process runs as the one user; what wine can show is a
// listener that is no process of this user's Windows (a Linux program, run as user nobody when
// the tests run as root): its end of the connection names no process in wine's tables.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gui/instance.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace vardune::gui::instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A Linux listener on 127.0.0.1: it writes its port and its Linux user, then, once its one
// connection has ended, the number of bytes it received, each on a line of `$1` (opened by the
// shell, so that user nobody can write it too). It gives up after 60 s.
constexpr const char* kForeignListener = R"sh(
listen='use Socket; alarm 60; $| = 1;
socket(S, PF_INET, SOCK_STREAM, 0) or die; bind(S, sockaddr_in(0, INADDR_LOOPBACK)) or die; listen(S, 4) or die;
my ($port) = sockaddr_in(getsockname(S)); print "$port\n$>\n";
accept(C, S) or die; my ($n, $b) = (0, ""); while ((my $r = sysread(C, $b, 4096)) > 0) { $n += $r } print "$n\n";'
if [ "$(id -u)" = 0 ]; then
  exec setpriv --reuid=65534 --regid=65534 --clear-groups perl -e "$listen" >"$1"
fi
exec perl -e "$listen" >"$1"
)sh";

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(HandOverOwnerTest, AListenerThatIsNoProcessOfThisUserNeverGetsTheTokenOrTheLink) {
  if (!vardune::testing::under_wine()) GTEST_SKIP() << "starts a Linux program as the other side; needs wine";
  vardune::testing::TempDir dir;
  const fs::path out = dir.path() / "listener.txt";
  ASSERT_TRUE(vardune::testing::start_linux_shell(kForeignListener, {vardune::testing::linux_path(out)}));
  ASSERT_TRUE(vardune::testing::eventually([&] { return lines_of(out).size() >= 2; }, 20s)) << "the Linux listener did not start";
  const auto port = static_cast<std::uint16_t>(std::stoi(lines_of(out)[0]));
  std::cout << "NOTE: the listener runs as Linux user " << lines_of(out)[1] << "\n";

  EXPECT_EQ(hand_over_to(port, "0123456789abcdefghijklmnopqrstuv", "vardune://invite/secret-1"), HandOver::kNoInstance)
      << "a port that no process of this user holds is a stale file's: this start becomes the instance";
  ASSERT_TRUE(vardune::testing::eventually([&] { return lines_of(out).size() >= 3; }, 20s)) << "the connection did not end";
  EXPECT_EQ(lines_of(out)[2], "0") << "bytes of the request reached a program that is not this user's";
}

}  // namespace
}  // namespace vardune::gui::instance
