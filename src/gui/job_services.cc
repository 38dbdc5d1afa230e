// The outside services of the desktop's jobs in the real program, in a file of their own so that
// tests, which bring their own, do not link the release service or the system's dialogs.
#include "gui/task_spawner.h"
#include "platform/folder_picker.h"
#include "update/update.h"

namespace vardune::gui {

namespace asio = boost::asio;

JobOptions JobOptions::system() {
  JobOptions options;
  options.scan = [] { return scan_listening_ports(); };
  options.pick_folder = [](const std::optional<std::string>& start) {
    return platform::pick_folder("Folder to share", start);
  };
  options.check_update = [] { return update::check(); };
  options.install_update = [](std::string tag) -> asio::awaitable<Status> {
    co_return co_await update::install(std::move(tag), update::is_program_files_install(), true);
  };
  return options;
}

}  // namespace vardune::gui
