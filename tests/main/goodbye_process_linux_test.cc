// Stopping the real binary while data moves: whatever stops it (the key's signal, a service
// manager's SIGTERM, a terminal's SIGHUP), the relay must get "bye" and then a websocket Close
// before the connection ends. A goodbye that is only queued when the process exits is lost, and
// that race shows only with streams busy, so each case runs several rounds.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/fake_relay.h"
#include "support/local_service.h"
#include "support/printed_port.h"
#include "support/temp_dir.h"

namespace vardune {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using fake::Child;
using fake::RelayEvent;
using testing::LocalService;

constexpr const char* kToken = "device-token-1";

// Connections to an echo path that write and read at full speed, each direction on its own,
// until the far end goes away.
class Pumps {
 public:
  Pumps(std::uint16_t port, int count) : chunk_(64 * 1024, 'p') {
    for (int i = 0; i < count; ++i) {
      auto socket = std::make_shared<tcp::socket>(io_);
      socket->connect({asio::ip::make_address("127.0.0.1"), port});
      write(socket);
      read(socket, std::make_shared<std::vector<char>>(64 * 1024));
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Pumps() {
    io_.stop();
    thread_.join();
  }
  std::size_t received() const { return received_.load(); }

 private:
  void write(std::shared_ptr<tcp::socket> s) {
    asio::async_write(*s, asio::buffer(chunk_), [this, s](boost::system::error_code ec, std::size_t) {
      if (!ec) write(s);
    });
  }
  void read(std::shared_ptr<tcp::socket> s, std::shared_ptr<std::vector<char>> buf) {
    s->async_read_some(asio::buffer(*buf), [this, s, buf](boost::system::error_code ec, std::size_t n) {
      received_ += n;
      if (!ec) read(s, buf);
    });
  }

  asio::io_context io_;
  std::string chunk_;
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

// The link on which a message of `type` first arrived.
std::optional<int> link_that_sent(const fake::RelayLog& log, std::string_view type) {
  for (const auto& e : log.events()) {
    if (e.kind != RelayEvent::Kind::kTextIn) continue;
    auto j = nlohmann::json::parse(e.text, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) return e.link;
  }
  return std::nullopt;
}

struct Ending {
  bool said_bye = false;
  std::string closed;  // why the link ended, as the relay saw it
};

Ending ending_of(const fake::RelayLog& log, int link) {
  EXPECT_TRUE(log.wait_for([&](const fake::RelayLog::Events& events) {
    for (const auto& e : events) {
      if (e.kind == RelayEvent::Kind::kClosed && e.link == link) return true;
    }
    return false;
  })) << "link " << link << " never ended";
  Ending out;
  for (const auto& e : log.events()) {
    if (e.link != link) continue;
    if (e.kind == RelayEvent::Kind::kTextIn && e.text.find("\"type\":\"bye\"") != std::string::npos) {
      out.said_bye = true;
    }
    if (e.kind == RelayEvent::Kind::kClosed) out.closed = e.text;
  }
  return out;
}

enum class Role { kOwner, kJoiner };

struct Case {
  const char* why;
  Role role;
  int signal;
  int streams;  // busy visitor connections while the signal comes
};

TEST(GoodbyeProcessTest, EveryStopSaysByeAndClosesTheLinkWhileDataMoves) {
  const Case cases[] = {
      {"Ctrl+C with four transfers through the owner", Role::kOwner, SIGINT, 4},
      {"a service manager stops a busy owner", Role::kOwner, SIGTERM, 4},
      {"the owner's terminal hangs up mid-transfer", Role::kOwner, SIGHUP, 4},
      {"an idle owner still closes its link", Role::kOwner, SIGINT, 0},
      {"Ctrl+C with four transfers through the joiner", Role::kJoiner, SIGINT, 4},
      {"a service manager stops a busy joiner", Role::kJoiner, SIGTERM, 4},
      {"an idle joiner's terminal hangs up", Role::kJoiner, SIGHUP, 0},
  };
  constexpr int kRounds = 3;
  for (const auto& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.why) + ", round " + std::to_string(round + 1));
      testing::TempDir dir("goodbye");
      std::filesystem::create_directories(dir.path() / "owner");
      std::filesystem::create_directories(dir.path() / "joiner");
      fake::FakeRelay relay({.token = std::string(kToken), .log_data_frames = false});
      LocalService echo(LocalService::Kind::kEcho);

      Child owner(VARDUNE_BINARY, dir.path() / "owner", {"tcp", std::to_string(echo.port()), "--plain"},
                  {"VARDUNE_SERVER=" + relay.url(), std::string("VARDUNE_TOKEN=") + kToken});
      auto tunnel = relay.wait_for_tunnel();
      ASSERT_TRUE(tunnel) << owner.err();
      ASSERT_TRUE(owner.wait_for_output("Press Ctrl+C to stop.\n")) << owner.out() << owner.err();

      std::optional<Child> joiner;
      std::uint16_t entry = tunnel->visitor_port;
      if (c.role == Role::kJoiner) {
        joiner.emplace(VARDUNE_BINARY, dir.path() / "joiner",
                       std::vector<std::string>{"connect", tunnel->connect_url, "--port", "0"},
                       std::vector<std::string>{"VARDUNE_SERVER=" + relay.url()});
        ASSERT_TRUE(joiner->wait_for_output("Press Ctrl+C to stop.\n")) << joiner->out() << joiner->err();
        const auto chosen = testing::printed_port(joiner->out(), "Forwarding 127.0.0.1:");
        ASSERT_TRUE(chosen) << joiner->out();
        entry = *chosen;
      }
      Child& stopped = c.role == Role::kOwner ? owner : *joiner;
      const auto link = c.role == Role::kOwner ? std::optional<int>(tunnel->owner_link)
                                               : link_that_sent(relay.log(), "join");
      ASSERT_TRUE(link);

      std::optional<Pumps> pumps;
      if (c.streams > 0) {
        pumps.emplace(entry, c.streams);
        // Megabytes have gone round: every stream is busy both ways when the signal comes.
        const auto deadline = std::chrono::steady_clock::now() + fake::kWaitDefault;
        while (pumps->received() < 8u * 1024 * 1024 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GE(pumps->received(), 8u * 1024 * 1024) << "the transfers never got going";
      }

      stopped.signal(c.signal);
      EXPECT_EQ(stopped.wait(), 0) << stopped.err();
      const Ending end = ending_of(relay.log(), *link);
      EXPECT_TRUE(end.said_bye);
      EXPECT_EQ(end.closed, fake::kClosedByClient);
      const char* closing = c.role == Role::kOwner ? "\n✓ Tunnel closed\n" : "\n✓ Stopped\n";
      EXPECT_TRUE(stopped.out().ends_with(closing)) << stopped.out();
    }
  }
}

}  // namespace
}  // namespace vardune
