// Work that is not an error raises no exception in the real program: a visitor's connection that
// ends, a datagram through a joined share, the races that a timer or a stop signal loses on the
// way. Counted at the unwinder's entry (tests/support/count_throws_preload.cc), which every raise
// and every rethrow between coroutines passes: a debugger's "break on throw" then stops only at
// real failures.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "serve/loopback.h"
#include "support/child_process.h"
#include "support/fake_relay.h"
#include "support/local_service.h"
#include "support/temp_dir.h"

namespace vardune {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::udp;
using fake::Child;
using testing::LocalService;

constexpr const char* kToken = "device-token-1";

class ExceptionsProcessTest : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    return {"VARDUNE_SERVER=" + relay_.url(), std::string("VARDUNE_TOKEN=") + kToken};
  }
  // The environment of a program whose exceptions are counted into `file`.
  std::vector<std::string> counted(const fs::path& file) const {
    auto e = env();
    e.push_back("LD_PRELOAD=" + std::string(VARDUNE_BUILD_DIR) + "/libcount_throws_preload.so");
    e.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    e.push_back("VARDUNE_THROW_COUNT=" + file.string());
    return e;
  }
  static std::string count_in(const fs::path& file) {
    std::ifstream in(file);
    std::string count;
    std::getline(in, count);
    return count;
  }

  fake::FakeRelay relay_{{.token = std::string(kToken)}};
  testing::TempDir tmp_{"throws"};
};

TEST_F(ExceptionsProcessTest, VisitorsOfAnHttpTunnelRaiseNone) {
  constexpr int kVisits = 50;
  LocalService web(LocalService::Kind::kHttp);
  const fs::path count = tmp_.path() / "count";
  Child vardune(VARDUNE_BINARY, tmp_.path() / "owner", {"http", std::to_string(web.port()), "--plain"}, counted(count));
  auto tunnel = relay_.wait_for_tunnel();
  ASSERT_TRUE(tunnel) << vardune.err();
  for (int i = 0; i < kVisits; ++i) {
    const std::string reply = testing::exchange(tunnel->visitor_port, "GET /v HTTP/1.1\r\nHost: x\r\n\r\n", false);
    ASSERT_TRUE(reply.ends_with("hello")) << reply;
  }
  ASSERT_TRUE(vardune.wait_for_output("GET  200 /v ")) << vardune.out();
  vardune.interrupt();
  ASSERT_EQ(vardune.wait(), 0) << vardune.err();
  EXPECT_EQ(count_in(count), "0") << "exceptions in " << kVisits << " visits, the start and the stop";
}

TEST_F(ExceptionsProcessTest, DatagramsThroughAJoinedShareRaiseNone) {
  constexpr int kDatagrams = 50;
  testing::UdpEcho echo;
  Child owner(VARDUNE_BINARY, tmp_.path() / "owner", {"tcp", std::to_string(echo.port()), "--plain"}, env());
  auto tunnel = relay_.wait_for_tunnel();
  ASSERT_TRUE(tunnel) << owner.err();
  const fs::path count = tmp_.path() / "count";
  Child joiner(VARDUNE_BINARY, tmp_.path() / "joiner", {"connect", tunnel->share_code, "--port", "0"}, counted(count));
  ASSERT_TRUE(joiner.wait_for_output("Press ")) << joiner.out() << joiner.err();
  const std::string out = joiner.out();
  const auto at = out.find("127.0.0.1:") + 10;
  const auto port = static_cast<std::uint16_t>(std::stoi(out.substr(at)));

  asio::io_context io;
  udp::socket peer = testing::udp_client(io);
  for (int i = 0; i < kDatagrams; ++i) {
    const std::string text = "d" + std::to_string(i);
    peer.send_to(asio::buffer(text), udp::endpoint(asio::ip::address_v4::loopback(), port));
    char back[64];
    udp::endpoint from;
    const auto n = peer.receive_from(asio::buffer(back), from);
    ASSERT_EQ(std::string(back, n), text);
  }
  joiner.interrupt();
  ASSERT_EQ(joiner.wait(), 0) << joiner.err();
  EXPECT_EQ(count_in(count), "0") << "exceptions for " << kDatagrams << " datagrams, the join and the stop";
}

}  // namespace
}  // namespace vardune
