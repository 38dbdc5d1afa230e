// The real binaries, with local programs on both ends that must never take a connection cut
// short for a finished one: whatever ends a forwarded connection without an orderly end of its
// data (the relay restarting, the share gone, Ctrl+C, the owner leaving, an error) shows as a
// reset (ECONNRESET), not as a clean end after 0 bytes. Each case is how a user met it.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/fake_relay.h"
#include "support/local_service.h"
#include "support/printed_port.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace vardune {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using fake::Child;
using testing::TcpService;

constexpr const char* kResetToken = "device-token-resets";

std::string ending_text(const boost::system::error_code& how, std::size_t bytes) {
  if (how == asio::error::connection_reset) return "reset";
  if (how == asio::error::eof) return "orderly end after " + std::to_string(bytes) + " bytes";
  return how.message();
}

// The owner's target: keeps what each connection sends and answers it all only after the
// client's end of data, so a client that does not end its request waits as long as the
// connection lasts. Records how each connection ended on its side.
class PatientTarget {
 public:
  PatientTarget()
      : state_(std::make_shared<State>()), service_([state = state_](tcp::socket socket) -> asio::awaitable<void> {
          return serve(state, std::move(socket));
        }) {}
  std::uint16_t port() const { return service_.port(); }

  /// Waits until `count` connections have sent something.
  bool wait_for_requests(std::size_t count) {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, Child::kPatience, [&] { return state_->requests >= count; });
  }
  /// How the first `count` connections to end ended, waiting for them.
  std::vector<std::string> endings(std::size_t count) {
    std::unique_lock lock(state_->mu);
    state_->changed.wait_for(lock, Child::kPatience, [&] { return state_->endings.size() >= count; });
    return state_->endings;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::size_t requests = 0;
    std::vector<std::string> endings;
  };

  static asio::awaitable<void> serve(std::shared_ptr<State> state, tcp::socket socket) {
    std::string kept;
    char buffer[4096];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
      if (n > 0 && kept.empty()) {
        std::lock_guard lock(state->mu);
        ++state->requests;
        state->changed.notify_all();
      }
      kept.append(buffer, n);
      if (ec == asio::error::eof && !kept.empty()) {
        co_await asio::async_write(socket, asio::buffer(kept), kTuple);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        continue;  // until the client closes its connection
      }
      if (ec) {
        std::lock_guard lock(state->mu);
        state->endings.push_back(ending_text(ec, kept.size()));
        state->changed.notify_all();
        co_return;
      }
    }
  }

  std::shared_ptr<State> state_;
  TcpService service_;
};

// Local programs with connections to one port, each read only when the test asks.
class Clients {
 public:
  void connect(std::uint16_t port, const std::string& request = {}) {
    sockets_.push_back(testing::visitor(io_, port, Child::kPatience));
    // The reset may be there before the request: the write then reports it (and a read after
    // it would see only the end of the connection).
    boost::system::error_code failed;
    if (!request.empty()) asio::write(sockets_.back(), asio::buffer(request), failed);
    write_failures_.push_back(failed);
  }
  /// How each connection ends, read to its end.
  std::vector<std::string> endings() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      if (write_failures_[i]) {
        out.push_back(ending_text(write_failures_[i], 0));
        continue;
      }
      boost::system::error_code how;
      const std::string got = testing::read_all(sockets_[i], how);
      out.push_back(ending_text(how, got.size()));
    }
    return out;
  }

 private:
  asio::io_context io_;
  std::vector<tcp::socket> sockets_;
  std::vector<boost::system::error_code> write_failures_;
};

// A share, its owner (`vardune tcp`) and a joiner (`vardune connect`) on one fake relay.
class Share {
 public:
  explicit Share(const std::filesystem::path& dir)
      : relay_({.token = std::string(kResetToken)}),
        owner_(VARDUNE_BINARY, dir / "owner", {"tcp", std::to_string(target_.port()), "--plain"},
               {"VARDUNE_SERVER=" + relay_.url(), std::string("VARDUNE_TOKEN=") + kResetToken}) {
    tunnel_ = relay_.wait_for_tunnel();
    EXPECT_TRUE(tunnel_) << owner_.err();
    EXPECT_TRUE(owner_.wait_for_output("Press Ctrl+C to stop.\n")) << owner_.out() << owner_.err();
    if (!tunnel_) return;
    joiner_.emplace(VARDUNE_BINARY, dir / "joiner",
                    std::vector<std::string>{"connect", tunnel_->connect_url, "--port", "0"},
                    std::vector<std::string>{"VARDUNE_SERVER=" + relay_.url()});
    EXPECT_TRUE(joiner_->wait_for_output("Press Ctrl+C to stop.\n")) << joiner_->out() << joiner_->err();
    local_port_ = testing::printed_port(joiner_->out(), "Forwarding 127.0.0.1:").value_or(0);
    EXPECT_NE(local_port_, 0) << joiner_->out();
  }

  bool ready() const { return tunnel_ && local_port_ != 0; }
  fake::FakeRelay& relay() { return relay_; }
  PatientTarget& target() { return target_; }
  Child& owner() { return owner_; }
  Child& joiner() { return *joiner_; }
  const fake::TunnelView& tunnel() const { return *tunnel_; }
  /// The joiner's local port.
  std::uint16_t local_port() const { return local_port_; }

  /// The relay goes away and refuses every connection until told otherwise, as one that
  /// restarts does.
  void restart_relay() {
    relay_.set_handshake_status(503);
    relay_.drop_connections();
    // Tried again and refused: the joiner is between joins (an owner's attempt may come first).
    EXPECT_TRUE(relay_.log().wait_for([](const fake::RelayLog::Events& events) {
      return std::count_if(events.begin(), events.end(),
                           [](const fake::RelayEvent& e) { return e.kind == fake::RelayEvent::Kind::kRejected; }) >= 2;
    }, Child::kPatience));
  }

 private:
  PatientTarget target_;
  fake::FakeRelay relay_;
  Child owner_;
  std::optional<Child> joiner_;
  std::optional<fake::TunnelView> tunnel_;
  std::uint16_t local_port_ = 0;
};

std::vector<std::string> all_reset(std::size_t count) { return std::vector<std::string>(count, "reset"); }

TEST(ResetProcessTest, JoinerClientsThatConnectWhileTheRelayRestartsAreReset) {
  VARDUNE_SKIP_UNDER_WINE("a socket closed with SO_LINGER 0 ends with a clean end there, not a reset");
  testing::TempDir dir("resets");
  Share share(dir.path());
  ASSERT_TRUE(share.ready());

  share.restart_relay();
  Clients waiting;  // connect and wait for an answer, as a simple client does
  for (int i = 0; i < 10; ++i) waiting.connect(share.local_port());
  EXPECT_EQ(waiting.endings(), all_reset(10));
}

// How a program that holds connections through vardune sees them when vardune ends.
TEST(ResetProcessTest, ConnectionsStillOpenWhenTheProgramEndsAreReset) {
  VARDUNE_SKIP_UNDER_WINE("a socket closed with SO_LINGER 0 ends with a clean end there, not a reset");
  enum class End { kJoinerStopped, kShareGone, kOwnerLeaves, kOwnerStopped, kOwnerServerError };
  const struct Case {
    const char* why;
    End end;
  } cases[] = {
      {"Ctrl+C to the joiner while its clients wait for answers", End::kJoinerStopped},
      {"the share is gone after a relay restart (not_found): the joiner's clients, connected while it "
       "joined again, read after it ended",
       End::kShareGone},
      {"the owner closes the share while the joiner's clients wait", End::kOwnerLeaves},
      {"Ctrl+C to the owner while its target serves visitors", End::kOwnerStopped},
      {"the relay ends the owner's tunnel with an error while its target serves visitors", End::kOwnerServerError},
  };
  constexpr std::size_t kHeld = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::TempDir dir("resets");
    Share share(dir.path());
    ASSERT_TRUE(share.ready());
    Clients clients;
    const bool at_owner = c.end == End::kOwnerStopped || c.end == End::kOwnerServerError;

    if (c.end == End::kShareGone) {
      share.restart_relay();
      // Some wait for an answer, some have asked for one.
      for (std::size_t i = 0; i < 2 * kHeld; ++i) clients.connect(share.local_port(), i % 2 ? "request" : "");
      share.relay().refuse_joins(1, "not_found", "No such share");
      share.relay().set_handshake_status(0);
      EXPECT_EQ(share.joiner().wait(), 1);
      EXPECT_NE(share.joiner().err().find("No such share (not_found)"), std::string::npos) << share.joiner().err();
      EXPECT_EQ(clients.endings(), all_reset(2 * kHeld));
      continue;
    }

    const std::uint16_t entry = at_owner ? share.tunnel().visitor_port : share.local_port();
    for (std::size_t i = 0; i < kHeld; ++i) clients.connect(entry, "request");
    ASSERT_TRUE(share.target().wait_for_requests(kHeld));

    switch (c.end) {
      case End::kJoinerStopped:
        share.joiner().interrupt();
        EXPECT_EQ(share.joiner().wait(), 0) << share.joiner().err();
        break;
      case End::kOwnerLeaves:
        share.owner().interrupt();
        EXPECT_EQ(share.joiner().wait(), 0) << share.joiner().err();
        EXPECT_NE(share.joiner().out().find("Disconnected"), std::string::npos) << share.joiner().out();
        break;
      case End::kOwnerStopped:
        share.owner().interrupt();
        EXPECT_EQ(share.owner().wait(), 0) << share.owner().err();
        break;
      case End::kOwnerServerError:
        ASSERT_TRUE(share.relay().send_to_owner(share.tunnel().id,
                                                R"({"type":"error","message":"Tunnel limit reached"})"));
        EXPECT_EQ(share.owner().wait(), 1);
        EXPECT_NE(share.owner().err().find("Server error: Tunnel limit reached"), std::string::npos)
            << share.owner().err();
        break;
      case End::kShareGone:
        break;
    }
    if (at_owner) {
      EXPECT_EQ(share.target().endings(kHeld), all_reset(kHeld)) << "the owner's target";
    } else {
      EXPECT_EQ(clients.endings(), all_reset(kHeld)) << "the joiner's clients";
    }
  }
}

}  // namespace
}  // namespace vardune
