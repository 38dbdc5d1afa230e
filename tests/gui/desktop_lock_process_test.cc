// `vardune gui` as a later start meets a desktop that holds the lock but does not take its link:
// the real program, with this test as the desktop (it holds the lock), on both systems.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/as_tuple.h"
#include "base/runtime.h"
#include "base/task.h"
#include "gui/instance.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "serve/listener.h"
#include "support/process_run.h"
#include "support/wine.h"

namespace vardune::gui::instance {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kToken = "0123456789abcdefghijklmnopqrstuv";

// A listener that takes connections and never reads or answers them, as a stopped desktop's
// does: the system accepts for it.
class StoppedListener {
 public:
  StoppedListener() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  /// What a desktop resumed now would read from the first connection: the request, and whether
  /// its sender reset the connection (gave up) or still waits.
  std::pair<std::string, bool> resume() {
    tcp::socket socket(io_);
    acceptor_.accept(socket);
    std::string request;
    boost::system::error_code ec;
    std::array<char, 512> buf;
    while (!ec) request.append(buf.data(), socket.read_some(asio::buffer(buf), ec));
    return {request, ec == asio::error::connection_reset};
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

// A program on the named port that answers one byte now and then and never a line.
class Trickler {
 public:
  Trickler() {
    auto bound = serve::bind_loopback(rt_.executor());
    port_ = bound->port;
    task_ = ScopedTask(spawn(rt_.executor(), serve(std::move(bound->acceptor))));
  }
  std::uint16_t port() const { return port_; }

 private:
  static asio::awaitable<void> serve(tcp::acceptor acceptor) {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      for (;;) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer("o", 1), kTuple);
        if (ec) break;
        co_await asio::steady_timer(socket.get_executor(), 200ms).async_wait(kTuple);
      }
    }
  }

  Runtime rt_{1};
  std::uint16_t port_ = 0;
  ScopedTask task_;
};

// The desktop that this test stands for holds the lock; what the instance file names differs.
// Each way, the later start waits its one deadline, says which process does not answer, ends
// with status 1 and leaves the file as it was. (A later start went on to become a second desktop
// after 5.4 s, without a word, and took the file over.) There is no display here: a second
// desktop would end with "Could not open the vardune window" instead.
TEST(DesktopLockProcessTest, ALaterStartThatGetsNoAnswerSaysSoAndBecomesNoDesktop) {
  const std::string expected = "A vardune desktop (process " + std::to_string(platform::current_process_id()) +
                               ") is running but does not answer";
  const std::string next_step = "Try again once it answers, or end it with `" +
                                platform::end_process_command(platform::current_process_id()) + "`";
  enum class Named { kNothing, kStoppedDesktop, kTrickler };
  struct Case {
    Named named;
    const char* why;
  };
  const Case cases[] = {
      {Named::kNothing, "a desktop that stopped before it wrote its file"},
      {Named::kStoppedDesktop, "a stopped desktop: the system takes the connection and nobody reads it"},
      {Named::kTrickler, "a peer that trickles a byte every 200 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    vardune::testing::ScratchHome home("desktop-lock");
    const fs::path settings = home.config_dir() / "vardune";
    fs::create_directories(settings);
    auto lock = platform::InstanceLock::try_take(settings / "gui.lock");
    ASSERT_TRUE(lock.ok() && lock->has_value());
    StoppedListener stopped;
    Trickler trickler;
    std::optional<std::string> file;
    if (c.named == Named::kStoppedDesktop) file = format_instance_file(stopped.port(), kToken);
    if (c.named == Named::kTrickler) file = format_instance_file(trickler.port(), kToken);
    if (file) {
      ASSERT_TRUE(platform::write_private_file(settings / "gui.instance", *file).ok());
    }

    const vardune::testing::ProcessOutcome later = home.run(VARDUNE_BINARY, {"gui"}, "NO_COLOR=1");
    EXPECT_EQ(later.status, 1) << later.err;
    EXPECT_EQ(later.err, "✗ " + expected + "\n  " + next_step + "\n");
    if (file) {
      EXPECT_EQ(vardune::testing::read_all(settings / "gui.instance"), *file) << "the file was taken over";
    } else {
      EXPECT_FALSE(fs::exists(settings / "gui.instance")) << "a second desktop wrote its file";
    }
    if (c.named == Named::kStoppedDesktop) {
      // The desktop resumes: the request is there, and so is the sign that its sender gave up.
      const auto [request, gave_up] = stopped.resume();
      EXPECT_EQ(request, std::string(kToken) + " \n");
      // Wine shows a socket closed with SO_LINGER 0 as a clean end, not a reset.
      if (!vardune::testing::under_wine()) {
        EXPECT_TRUE(gave_up) << "the later start left its connection open, or closed it as if it still waited";
      }
    }
  }
}

}  // namespace
}  // namespace vardune::gui::instance
