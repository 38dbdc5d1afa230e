// A later start sends the token and its link only to a listener of its own user: with a stale
// instance file, another user may hold the port it names.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "gui/instance.h"

namespace vardune::gui::instance {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// A listener on 127.0.0.1 in a child process that runs as user nobody. It accepts one
// connection, reads it to its end and reports through a pipe how many bytes it got.
class NobodysListener {
 public:
  NobodysListener() {
    int to_parent[2];
    if (::pipe(to_parent) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_parent[0]);
      serve(to_parent[1]);
      ::_exit(0);
    }
    ::close(to_parent[1]);
    from_child_ = to_parent[0];
    std::uint16_t port = 0;
    if (pid_ > 0 && ::read(from_child_, &port, sizeof port) == sizeof port) port_ = port;
  }
  ~NobodysListener() {
    if (from_child_ >= 0) ::close(from_child_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }
  /// The bytes the listener received, once its connection has ended; -1 when it failed.
  long received() {
    long count = -1;
    if (::read(from_child_, &count, sizeof count) != sizeof count) return -1;
    return count;
  }

 private:
  static void serve(int out) {
    std::uint16_t none = 0;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0) {
      (void)!::write(out, &none, sizeof none);
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      (void)!::write(out, &none, sizeof none);
      return;
    }
    const std::uint16_t port = ntohs(address.sin_port);
    (void)!::write(out, &port, sizeof port);
    const int connection = ::accept(fd, nullptr, nullptr);
    long count = 0;
    char buf[4096];
    for (ssize_t n; (n = ::read(connection, buf, sizeof buf)) > 0;) count += n;
    (void)!::write(out, &count, sizeof count);
  }

  pid_t pid_ = -1;
  int from_child_ = -1;
  std::uint16_t port_ = 0;
};

TEST(HandOverOwnerTest, AnotherUsersListenerNeverGetsTheTokenOrTheLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  NobodysListener other;
  ASSERT_NE(other.port(), 0) << "the listener of user nobody did not start";
  EXPECT_EQ(hand_over_to(other.port(), "0123456789abcdefghijklmnopqrstuv", "vardune://invite/secret-1"),
            HandOver::kNoInstance)
      << "a port another user holds is a stale file's: this start becomes the instance";
  EXPECT_EQ(other.received(), 0) << "bytes of the request reached another user's program";
}

}  // namespace
}  // namespace vardune::gui::instance
