// The release check of a foreground run: `vardune http --plain` against the fake relay and a
// fake forge on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/child_process.h"
#include "support/fake_relay.h"
#include "support/fake_release.h"
#include "support/local_service.h"
#include "support/temp_dir.h"

namespace vardune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::Child;
using testing::FakeRelease;
using testing::LocalService;

// The relay is built with this token and the child gets it in VARDUNE_TOKEN, so the relay accepts
// the tunnel.
constexpr const char* kToken = "device-token-1";

class UpdateNoticeProcessTest : public ::testing::Test {
 protected:
  // Starts a new foreground tunnel on each call. It serves web_'s port with plain output, uses the
  // fake relay as its server and sends its release check to the fake forge.
  std::unique_ptr<Child> start() {
    return std::make_unique<Child>(VARDUNE_BINARY, dir_.path(), std::vector<std::string>{"http", std::to_string(web_.port()), "--plain"},
                                   std::vector<std::string>{"VARDUNE_SERVER=" + relay_.url(),
                                                            std::string("VARDUNE_TOKEN=") + kToken,
                                                            "VARDUNE_RELEASE_URL=" + forge_.url()});
  }

  fake::FakeRelay relay_{{.token = std::string(kToken)}};
  FakeRelease forge_;
  LocalService web_{LocalService::Kind::kHttp};
  testing::TempDir dir_{"notice"};
};

TEST_F(UpdateNoticeProcessTest, ANewerReleaseIsAnnounced) {
  // v0.3.6 is newer than the running build, so a notice is expected.
  forge_.latest("v0.3.6");
  auto vardune = start();
  ASSERT_TRUE(vardune->wait_for_output("↑ vardune v0.3.6 is available, run vardune update\n"))
      << vardune->out() << vardune->err();
  vardune->interrupt();
  EXPECT_EQ(vardune->wait(), 0) << vardune->err();
  // A single run asks the forge exactly once.
  EXPECT_EQ(forge_.latest_requests().size(), 1u);
}

TEST_F(UpdateNoticeProcessTest, CtrlCNeverWaitsForASilentForge) {
  // The forge accepts the check and never answers it.
  forge_.hang_latest();
  auto vardune = start();
  ASSERT_TRUE(vardune->wait_for_output("Press Ctrl+C to stop.\n")) << vardune->out() << vardune->err();
  // Polls for up to 10 seconds, so the interrupt lands while the check is waiting on the forge.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (forge_.latest_requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(forge_.latest_requests().size(), 1u) << "the check is in flight";

  vardune->interrupt();
  // The forge would hold the check for its whole minute; the run must end well before that.
  EXPECT_EQ(vardune->wait(10s), 0) << vardune->out() << vardune->err();
  // Closing the tunnel is the last output and no notice appears, so the pending check was dropped
  // rather than finished.
  EXPECT_TRUE(vardune->out().ends_with("✓ Tunnel closed\n")) << vardune->out();
  EXPECT_EQ(vardune->out().find("is available"), std::string::npos);
}

}  // namespace
}  // namespace vardune
