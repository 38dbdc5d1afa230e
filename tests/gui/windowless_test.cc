// The desktop while its window is closed (no tray icon): job results keep being applied, the port
// scan is off, and the shell's commands decide whether a window opens again.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <vector>

#include "gui/state_fixture.h"
#include "gui/windowless.h"

namespace vardune::gui::testing {
namespace {

using namespace std::chrono_literals;

class WindowlessTest : public StateTest {
 protected:
  // Waits on another thread, as the program's main thread does, while `arrive` sends from this
  // one (each send followed by a wake-up, as every job and shell sender does).
  WindowlessEnd wait_while(const std::function<void(UnboundedSender<ShellCommand>&)>& arrive) {
    auto [shell_tx, shell_rx] = unbounded_channel<ShellCommand>();
    AppState& s = state();
    auto waited = std::async(std::launch::async, [&] { return wait_without_window(s, shell_rx, effects); });
    arrive(shell_tx);
    if (waited.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the wait never ended";
      shell_tx.send(ShellCommand{ShellCommand::Quit{}});
      notify_repaint(s.repaint);
    }
    return waited.get();
  }
  void report(GuiMsg msg) {
    state().results_tx.send(std::move(msg));
    notify_repaint(state().repaint);
  }
  void command(UnboundedSender<ShellCommand>& shell, ShellCommand c) {
    shell.send(std::move(c));
    notify_repaint(state().repaint);
  }
};

TEST_F(WindowlessTest, ShellCommandsOpenTheWindowAgainOrEndTheProgram) {
  struct Case {
    const char* why;
    ShellCommand command;
    WindowlessEnd end;
    bool share_card;
  } cases[] = {
      {"the hot key or a tray click", {ShellCommand::Toggle{}}, WindowlessEnd::kReopen, false},
      {"Open vardune", {ShellCommand::Show{}}, WindowlessEnd::kReopen, false},
      {"a later start without a link", {ShellCommand::Activate{}}, WindowlessEnd::kReopen, false},
      {"a later start with a share link: its card waits in the window", {ShellCommand::Activate{share_url()}},
       WindowlessEnd::kReopen, true},
      {"Quit in the tray menu", {ShellCommand::Quit{}}, WindowlessEnd::kQuit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    state().pending_share.reset();
    EXPECT_EQ(wait_while([&](auto& shell) { command(shell, c.command); }), c.end);
    EXPECT_EQ(state().pending_share.has_value(), c.share_card);
    EXPECT_TRUE(state().shares.empty()) << "nothing is joined while no window asks";
  }
}

TEST_F(WindowlessTest, ResultsAreAppliedWhileNoWindowExistsAndTheScanStops) {
  state().scan_enabled->store(true);
  const std::vector<ListeningPort> ports = {{.name = "node", .port = 3000, .pid = 42}};
  // The scan result must be applied before Show: the window that opens shows it without a frame
  // of its own having drained it.
  EXPECT_EQ(wait_while([&](auto& shell) {
              report(GuiMsg::Ports{ports});
              report(GuiMsg::Linked{.ok = true, .text = "Linked to relay.test"});
              command(shell, ShellCommand{ShellCommand::Show{}});
            }),
            WindowlessEnd::kReopen);
  EXPECT_FALSE(state().scan_enabled->load()) << "nobody sees the list the scan feeds";
  EXPECT_EQ(state().listening, ports);
  EXPECT_FALSE(state().results_rx.try_recv()) << "everything reported was applied";
  EXPECT_EQ(notice_texts(), std::vector<std::string>{"Linked to relay.test"});
}

// Without any command: only a result that was applied can end the wait.
TEST_F(WindowlessTest, AnUpdateInstalledMeanwhileEndsTheProgramForItsRelaunch) {
  EXPECT_EQ(wait_while([&](auto&) { report(GuiMsg::UpdateInstalled{std::nullopt}); }), WindowlessEnd::kQuit);
  EXPECT_TRUE(state().relaunch);
}

}  // namespace
}  // namespace vardune::gui::testing
