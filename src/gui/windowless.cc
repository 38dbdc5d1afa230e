#include "gui/windowless.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

namespace vardune::gui {
namespace {

// Rung by notify_repaint from any thread; counts the rings so that none is lost between a check
// and the wait.
struct Doorbell {
  std::mutex mu;
  std::condition_variable rung;
  std::uint64_t rings = 0;

  void ring() {
    {
      std::lock_guard lock(mu);
      ++rings;
    }
    rung.notify_all();
  }
  std::uint64_t count() {
    std::lock_guard lock(mu);
    return rings;
  }
  void wait_past(std::uint64_t seen) {
    std::unique_lock lock(mu);
    rung.wait(lock, [&] { return rings != seen; });
  }
};

// Applies the shell's next command, if one came; every command decides the end.
std::optional<WindowlessEnd> apply_command(AppState& state, Receiver<ShellCommand>& shell) {
  std::optional<ShellCommand> next = shell.try_recv();
  if (!next) return shell.ended() ? std::optional(WindowlessEnd::kQuit) : std::nullopt;
  if (std::holds_alternative<ShellCommand::Quit>(next->value)) return WindowlessEnd::kQuit;
  if (auto* activate = std::get_if<ShellCommand::Activate>(&next->value); activate && activate->link) {
    state.open_link(*activate->link);
  }
  return WindowlessEnd::kReopen;
}

}  // namespace

bool WindowlessEffects::open_url(std::string_view url) {
  if (record_only_) return true;
  return SystemEffects::open_url(url);
}

WindowlessEnd wait_without_window(AppState& state, Receiver<ShellCommand>& shell, Effects& effects) {
  // Nobody sees the list it feeds.
  state.scan_enabled->store(false);
  auto bell = std::make_shared<Doorbell>();
  state.repaint.set([bell] { bell->ring(); });
  std::optional<WindowlessEnd> end;
  while (!end) {
    const std::uint64_t seen = bell->count();
    state.drain_results(effects);
    if (state.quitting) {
      end = WindowlessEnd::kQuit;
      break;
    }
    end = apply_command(state, shell);
    if (!end) bell->wait_past(seen);
  }
  state.repaint.clear();
  return *end;
}

}  // namespace vardune::gui
