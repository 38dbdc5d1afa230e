// The outside services of the desktop's jobs in the real program, in a file of their own so that
// tests, which bring their own, do not link the release service or the system's dialogs.
#include <algorithm>
#include <chrono>
#include <variant>

#include "config/config.h"
#include "gui/task_spawner.h"
#include "platform/folder_picker.h"
#include "update/release.h"
#include "update/update.h"

namespace vardune::gui {

namespace asio = boost::asio;

JobOptions JobOptions::system() {
  JobOptions options;
  options.scan = [] { return scan_listening_ports(); };
  options.pick_folder = [](const std::optional<std::string>& start) {
    return platform::pick_folder("Folder to share", start);
  };
  options.check_update = []() -> asio::awaitable<Result<std::optional<std::string>>> {
    std::optional<std::string> newer = co_await update::check();
    if (newer) co_return newer;
    // The check gives nothing both for "nothing newer" and for "no answer". An answer, fresh or
    // remembered, is one that the settings hold from the last day; anything else went unanswered.
    Result<config::Config> settings = config::load();
    if (!settings) co_return std::move(settings).error().context("Could not check for updates");
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto now = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count(), 0);
    const update::CachedAnswer answer =
        update::cached_answer(static_cast<std::uint64_t>(now), settings->update_checked_at, settings->update_latest);
    if (std::holds_alternative<update::AskAgain>(answer)) co_return Error("Could not check for updates");
    co_return std::optional<std::string>();
  };
  options.install_update = [](std::string tag) -> asio::awaitable<Status> {
    co_return co_await update::install(std::move(tag), update::is_program_files_install(), true);
  };
  return options;
}

}  // namespace vardune::gui
