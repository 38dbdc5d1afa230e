#include "gui/run.h"

#include "base/channel.h"
#include "base/task.h"
#include "config/config.h"
#include "gui/app.h"
#include "gui/app_state.h"
#include "gui/fonts.h"
#include "gui/images.h"
#include "gui/instance.h"
#include "gui/jobs.h"
#include "gui/look.h"
#include "gui/message_window.h"
#include "gui/probe/probe.h"
#include "gui/shell.h"
#include "gui/task_spawner.h"
#include "gui/window_shell.h"
#include "gui/windowless.h"
#include "platform/autostart.h"
#include "platform/console_detach.h"
#include "platform/hotkey.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "platform/tray.h"

namespace vardune::gui {
namespace {

constexpr float kEdgeGap = 12;

// The tray icon with its menu; nothing (no tray) when the desktop cannot show one. While the
// desktop has no notification area the icon waits, and docks into the first one that appears.
std::unique_ptr<platform::Tray> make_tray(UnboundedSender<ShellCommand> shell, const RepaintHandle& repaint) {
  platform::TrayOptions options;
  options.icon_rgba = tray_icon_rgba();
  options.icon_size = kTrayIconSize;
  options.tooltip = "vardune";
  options.menu = {{"Open vardune", false}, {"", true}, {"Quit", false}};
  options.font = proportional_font_data();
  // Both handlers only send and wake the window, so the thread they run on does not matter.
  options.on_click = [shell, repaint](const platform::TrayClick& click) mutable {
    std::optional<ShellCommand> command = tray_click_command(click);
    if (!command) return;
    shell.send(std::move(*command));
    notify_repaint(repaint);
  };
  // The ids are known only once the menu exists; the handler reads them through this cell.
  auto ids = std::make_shared<std::vector<std::string>>();
  options.on_menu = [shell, repaint, ids](const std::string& id) mutable {
    if (ids->size() < 3) return;
    std::optional<ShellCommand> command = tray_menu_command(id, (*ids)[0], (*ids)[2]);
    if (!command) return;
    shell.send(std::move(*command));
    notify_repaint(repaint);
  };
  Result<std::unique_ptr<platform::Tray>> tray = platform::create_tray(std::move(options));
  if (!tray) return nullptr;
  *ids = (*tray)->item_ids();
  return std::move(*tray);
}

std::unique_ptr<platform::HotKey> make_hotkey(UnboundedSender<ShellCommand> shell, const RepaintHandle& repaint) {
  Result<std::unique_ptr<platform::HotKey>> hotkey =
      platform::register_super_shift_t([shell, repaint](platform::HotKeyEvent event) mutable {
        if (!event.pressed) return;
        shell.send(ShellCommand{ShellCommand::Toggle{}});
        notify_repaint(repaint);
      });
  if (!hotkey) return nullptr;
  return std::move(*hotkey);
}

WindowOptions window_options(const AppState& state) {
  WindowOptions options;
  options.title = "vardune";
  options.app_id = "dev.vardune.cli";
  options.icon_rgba = logo_rgba();
  options.icon_size = kLogoSize;
  options.width = kWindowWidth;
  options.height = kWindowHeight;
  if (state.work_area) {
    options.position = std::pair{state.work_area->right - kWindowWidth - kEdgeGap,
                                 state.work_area->bottom - kWindowHeight - kEdgeGap};
  }
  options.visible = state.work_area.has_value() && !state.start_hidden;
  return options;
}

// A later start that could not hand its link over: the reason goes where the user sees it. A
// link clicked in a browser starts the program without a terminal, so a small window shows the
// reason and the link (when no window can be opened, standard error is all there is).
Status not_handed_over(Error failure, const std::optional<std::string>& link) {
  if (link && !platform::is_terminal(platform::StdStream::kErr)) (void)show_message_window(failure, *link);
  return instance::with_link_not_handed_over(std::move(failure), link);
}

}  // namespace

Status run(Runtime& runtime, command::Commands::Gui command) {
  // Started from Explorer, a link or the Run key, the program got a console window of its own,
  // which would stay open beside the desktop; a shell's console stays with the shell.
  platform::detach_own_console();
  // One desktop per user: this process becomes it only while it holds the desktop lock. A running
  // desktop takes the link over and this process is done; one that refused it or does not answer
  // stays the only desktop, and this process says so instead of opening a second window.
  Result<instance::Claim> claim = instance::claim_desktop(command.link);
  if (!claim) return std::move(claim).error();
  switch (claim->outcome) {
    case instance::Claim::Outcome::kHandedOver:
      return {};
    case instance::Claim::Outcome::kRefused:
      return not_handed_over(instance::refused_error(), command.link);
    case instance::Claim::Outcome::kNoAnswer:
      return not_handed_over(instance::no_answer_error(claim->holder), command.link);
    case instance::Claim::Outcome::kDesktop:
      break;
  }
  platform::InstanceLock desktop_lock = std::move(*claim->lock);

  auto [shell_tx, shell_rx] = unbounded_channel<ShellCommand>();
  RepaintHandle repaint;

  // Before anything slower: later starts wait for this desktop's answer from the moment they
  // begin, and a desktop that is still starting answers them once it listens.
  Result<instance::LinkListener> listener = instance::start_link_listener(runtime.executor(), shell_tx, repaint);
  if (!listener) return std::move(listener).error();

  std::unique_ptr<platform::Tray> tray = make_tray(shell_tx, repaint);

  std::unique_ptr<platform::HotKey> hotkey = make_hotkey(shell_tx, repaint);

  // The state loads the settings itself (their defaults when they cannot be read).
  AppState state(std::make_shared<TaskSpawner>(runtime.executor()), repaint);
  state.launch_at_login = platform::launch_at_login();
  // The program behaves as one with a tray icon only if it has one now: a window started hidden
  // without one could not be brought back by a click.
  state.tray = tray && tray->docked();
  state.hotkey_registered = hotkey != nullptr;
  state.start_hidden = command.hidden && state.tray;
  state.refresh_server_info();
  state.refresh_account();
  state.spawn(job::CheckUpdate{});
  state.spawn(job::PortScanTimer{state.scan_enabled});
  state.spawn(job::WatchSettings{});
  if (command.link) state.open_link(*command.link);

  std::unique_ptr<Probe> probe = Probe::from_environment(repaint);
  WindowlessEffects windowless_effects(probe != nullptr);

  std::optional<Error> failure;
  while (true) {
    auto create = [&](WindowControl& window) -> std::unique_ptr<WindowApp> {
      std::unique_ptr<App> app = create_app(window, repaint, state, shell_rx, probe != nullptr);
      if (probe) return probe->wrap(std::move(app));
      return app;
    };
    Status ran = run_window(window_options(state), create, probe.get());
    repaint.clear();
    if (!ran) {
      failure = std::move(ran).error();
      break;
    }
    if (state.quitting) break;

    // No window: the jobs still report, and a command may open it again.
    if (wait_without_window(state, shell_rx, windowless_effects) == WindowlessEnd::kQuit) break;
  }

  state.stop_all();
  instance::remove_instance_file(listener->file);
  Status result = failure ? Status(std::move(*failure)) : Status();
  std::optional<std::filesystem::path> relaunch;
  if (state.relaunch) {
    Result<std::filesystem::path> exe = platform::executable_path();
    if (!exe) {
      result = std::move(exe).error();
    } else {
      relaunch = std::move(*exe);
    }
  }
  hotkey.reset();
  tray.reset();
  // The next desktop may start from here on (a relaunch among them): it finds the hot key and the
  // notification area free. A later start meanwhile waited for the lock and becomes it.
  desktop_lock.release();
  if (relaunch) (void)platform::spawn_detached({relaunch->string(), "gui"});
  return result;
}

}  // namespace vardune::gui
