// The plain front-ends end to end: the real `vardune` binary against the fake relay, with a
// local service behind it and visitors on the relay's public side, all on loopback.
#include <gtest/gtest.h>

#include <iostream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/child_process.h"
#include "support/fake_relay.h"
#include "serve/loopback.h"
#include "support/local_service.h"
#include "support/printed_port.h"
#include "support/temp_dir.h"
#include "support/wine.h"

// GCC 12 takes the copy of a short string in std::string's move constructor, inlined into these
// tests from operator+, for one that runs past the string's end; it does not. The tests build
// their command lines and expected outputs that way throughout.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"

namespace vardune {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;
using fake::Child;
using testing::exchange;
using testing::LocalService;

constexpr const char* kToken = "device-token-1";

// Echo without closing: read exactly what was sent back.
std::string echo_once(std::uint16_t port, const std::string& text) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(text));
  std::string reply(text.size(), '\0');
  asio::read(socket, asio::buffer(reply));
  return reply;
}

// A test's child has no console of its own on Windows, and Ctrl+C goes to a whole console: there
// the tests check what comes before the stop. Under wine, SIGINT stands in for it.
bool stops_are_checked_here() {
#ifdef _WIN32
  if (testing::under_wine()) return true;
  std::cout << "[   NOTE   ] Ctrl+C cannot be sent to a single child process here: the stop is not checked" << std::endl;
  return false;
#else
  return true;
#endif
}

class PlainRunnerProcessTest : public ::testing::Test {
 protected:
  std::vector<std::string> linked_env() const {
    return {"VARDUNE_SERVER=" + relay_.url(), std::string("VARDUNE_TOKEN=") + kToken};
  }

  fake::FakeRelay relay_{{.token = std::string(kToken)}};
  testing::TempDir tmp_{"plain"};
  const fs::path& dir_ = tmp_.path();  // the owner's and the joiner's homes go in here
};

TEST_F(PlainRunnerProcessTest, HttpTunnelShowsBannerRequestsAndClosesOnCtrlC) {
  LocalService web(LocalService::Kind::kHttp);
  Child vardune(VARDUNE_BINARY, dir_ / "owner", {"http", std::to_string(web.port()), "--plain"}, linked_env());

  auto tunnel = relay_.wait_for_tunnel();
  ASSERT_TRUE(tunnel) << vardune.err();
  ASSERT_TRUE(vardune.wait_for_output("Press Ctrl+C to stop.\n")) << vardune.out() << vardune.err();
  const std::string banner = vardune.out();
  EXPECT_TRUE(banner.starts_with("✓ Tunnel " + tunnel->id + " is online\n  " + tunnel->url + "  forwards to 127.0.0.1:" +
                                 std::to_string(web.port()) + "\n\n  █"))
      << banner;

  const std::string reply = exchange(tunnel->visitor_port, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", false);
  EXPECT_TRUE(reply.ends_with("\r\n\r\nhello")) << reply;
  ASSERT_TRUE(vardune.wait_for_output("GET  200 /hello ")) << vardune.out();

  if (!stops_are_checked_here()) return;
  vardune.interrupt();
  EXPECT_EQ(vardune.wait(), 0) << vardune.err();
  EXPECT_TRUE(relay_.log().wait_for_text("bye"));
  EXPECT_TRUE(vardune.out().ends_with("ms\n\n✓ Tunnel closed\n")) << vardune.out();
  EXPECT_EQ(vardune.err(), "");
}

TEST_F(PlainRunnerProcessTest, UnlinkedDeviceFailsBeforeConnecting) {
  Child vardune(VARDUNE_BINARY, dir_ / "owner", {"http", "3000", "--plain"}, {"VARDUNE_SERVER=" + relay_.url()});
  EXPECT_EQ(vardune.wait(), 1);
  EXPECT_EQ(vardune.out(), "");
  EXPECT_EQ(vardune.err(), "✗ This device is not linked. Run `vardune login` first\n");
  EXPECT_TRUE(relay_.log().handshakes().empty());
}

TEST_F(PlainRunnerProcessTest, TcpTunnelCarriesAnEchoAndLogsTheConnection) {
  LocalService echo(LocalService::Kind::kEcho);
  Child vardune(VARDUNE_BINARY, dir_ / "owner", {"tcp", std::to_string(echo.port()), "--plain"}, linked_env());
  auto tunnel = relay_.wait_for_tunnel();
  ASSERT_TRUE(tunnel) << vardune.err();
  ASSERT_TRUE(vardune.wait_for_output("Press Ctrl+C to stop.\n")) << vardune.out() << vardune.err();

  EXPECT_EQ(echo_once(tunnel->visitor_port, "ping through the relay"), "ping through the relay");
  if (testing::skipped_under_wine("the connection's close report, which often does not come there when the program "
                                  "runs as a process of its own; not explained yet, and checked on Linux")) {
    return;
  }
  ASSERT_TRUE(vardune.wait_for_output("closed  127.0.0.1  22 B in, 22 B out, ")) << vardune.out();

  if (!stops_are_checked_here()) return;
  vardune.interrupt();
  EXPECT_EQ(vardune.wait(), 0) << vardune.err();
  EXPECT_TRUE(vardune.out().ends_with("\n✓ Tunnel closed\n")) << vardune.out();
}

TEST_F(PlainRunnerProcessTest, TcpShareCarriesAnEchoThroughConnect) {
  LocalService echo(LocalService::Kind::kEcho);
  Child owner(VARDUNE_BINARY, dir_ / "owner", {"tcp", std::to_string(echo.port()), "--plain"}, linked_env());
  auto tunnel = relay_.wait_for_tunnel();
  ASSERT_TRUE(tunnel) << owner.err();
  ASSERT_TRUE(owner.wait_for_output("Press Ctrl+C to stop.\n")) << owner.out() << owner.err();

  // Port 0: the joiner takes whatever port the system gives it, and says which.
  Child joiner(VARDUNE_BINARY, dir_ / "joiner", {"connect", tunnel->connect_url, "--port", "0"},
               {"VARDUNE_SERVER=" + relay_.url()});
  ASSERT_TRUE(joiner.wait_for_output("Press Ctrl+C to stop.\n")) << joiner.out() << joiner.err();
  const auto local = testing::printed_port(joiner.out(), "Forwarding 127.0.0.1:");
  ASSERT_TRUE(local) << joiner.out();
  EXPECT_TRUE(joiner.out().starts_with("✓ Forwarding 127.0.0.1:" + std::to_string(*local) + " (tcp+udp) to "))
      << joiner.out();

  EXPECT_EQ(echo_once(*local, "ping through the share"), "ping through the share");

  if (!stops_are_checked_here()) return;
  joiner.interrupt();
  EXPECT_EQ(joiner.wait(), 0) << joiner.err();
  EXPECT_TRUE(joiner.out().ends_with("\n\n✓ Stopped\n")) << joiner.out();
  owner.interrupt();
  EXPECT_EQ(owner.wait(), 0) << owner.err();
  EXPECT_TRUE(owner.out().ends_with("\n✓ Tunnel closed\n")) << owner.out();
}

TEST_F(PlainRunnerProcessTest, ConnectWithItsNamedPortTakenAsksForAnother) {
  LocalService echo(LocalService::Kind::kEcho);
  Child owner(VARDUNE_BINARY, dir_ / "owner", {"tcp", std::to_string(echo.port()), "--plain"}, linked_env());
  auto tunnel = relay_.wait_for_tunnel();
  ASSERT_TRUE(tunnel) << owner.err();

  // The echo service holds its port, so naming it makes the joiner's bind fail.
  Child joiner(VARDUNE_BINARY, dir_ / "joiner", {"connect", tunnel->connect_url, "--port", std::to_string(echo.port())},
               {"VARDUNE_SERVER=" + relay_.url()});
  EXPECT_EQ(joiner.wait(), 1);
  EXPECT_NE(joiner.out().find("! Port " + std::to_string(echo.port()) + " is already in use\n"), std::string::npos)
      << joiner.out();
  EXPECT_EQ(joiner.err(), "✗ Choose another port with --port\n");
  if (!stops_are_checked_here()) return;
  owner.interrupt();
  EXPECT_EQ(owner.wait(), 0);
}

}  // namespace
}  // namespace vardune
