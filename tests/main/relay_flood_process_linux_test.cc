// The real program behind a TLS terminator that stops reading its connection and floods it with
// key update requests, each under a fresh key, with a websocket ping now and then so that the
// connection never looks silent. The answers the TLS library owes wait in the program, and they
// once grew without end (from 20 to 167 MiB in minutes) while the tunnel carried nothing: now
// reading stops while too many wait, the program's memory stays flat, and once nothing has moved
// out for the silence limit the connection counts as lost and the tunnel comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/system/address_sanitizer.h"
#include "support/child_process.h"
#include "support/fake_relay.h"
#include "support/hostile_terminator.h"
#include "support/local_service.h"
#include "support/temp_dir.h"

namespace vardune {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The process's resident memory in KiB, from /proc; nullopt once it has gone.
std::optional<long> resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

TEST(RelayFloodProcessTest, MemoryStaysFlatAndTheTunnelComesBack) {
  constexpr const char* kToken = "flood-token";
  fake::FakeRelayOptions options;
  options.token = kToken;
  fake::FakeRelay relay(options);
  fake::HostileTerminator front(relay.port());
  testing::TempDir tmp("relay-flood");
  const auto cert = tmp.write("front.pem", front.cert_pem());
  testing::LocalService echo(testing::LocalService::Kind::kEcho);
  fake::Child program(VARDUNE_BINARY, tmp.path() / "run", {"tcp", std::to_string(echo.port()), "--plain"},
                      {"VARDUNE_SERVER=https://127.0.0.1:" + std::to_string(front.port()),
                       std::string("VARDUNE_TOKEN=") + kToken, "SSL_CERT_FILE=" + cert.string()});
  ASSERT_TRUE(program.wait_for_output("Press Ctrl+C to stop.\n")) << program.out() << program.err();
  const auto tunnel = relay.wait_for_tunnel({}, 60s);
  ASSERT_TRUE(tunnel);
  const auto before = resident_kib(program.pid());
  ASSERT_TRUE(before);

  // The relay's next message (the OPEN of this visitor's stream) is the last the program gets.
  front.flood(0);
  asio::io_context io;
  auto visitor = testing::visitor(io, tunnel->visitor_port);

  long most = *before;
  std::optional<fake::TunnelView> back;
  const auto give_up = std::chrono::steady_clock::now() + 180s;
  while (!back && std::chrono::steady_clock::now() < give_up) {
    if (const auto now = resident_kib(program.pid())) most = std::max(most, *now);
    back = relay.wait_for_tunnel(
        [](const fake::TunnelView& t) { return t.owner_link != 0 && t.registrations >= 2; }, 200ms);
  }
  const auto ended = front.flood_end(0ms);
  ASSERT_TRUE(ended) << "the flooded connection is still open";
  EXPECT_GE(front.flooded(), 10000u) << "the flood was too small to show anything";
  // In an AddressSanitizer build the program keeps every freed block in a quarantine of 256 MiB,
  // so its resident memory grows with what it frees too and says nothing here.
  if (!system::kAddressSanitizer) {
    EXPECT_LT(most - *before, 16 * 1024) << "KiB the program grew by during the flood of " << front.flooded();
  }
  ASSERT_TRUE(back) << "the tunnel did not come back\n" << program.out() << program.err();
  EXPECT_TRUE(program.wait_for_output("Reconnected")) << program.out();

  // Through the new connection, a visitor is served again.
  auto again = testing::visitor(io, back->visitor_port);
  asio::write(again, asio::buffer(std::string("after the flood")));
  std::string answer(15, '\0');
  boost::system::error_code ec;
  asio::read(again, asio::buffer(answer), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(answer, "after the flood");
  program.interrupt();
  EXPECT_EQ(program.wait(), 0) << program.err();
}

}  // namespace
}  // namespace vardune
