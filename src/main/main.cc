// The process entry: clean up after a self-update, parse the command line, build the one
// runtime, run the command, and turn its outcome into the exit status (0, or 1 after an error
// line; the parser itself ends the process with 0 or 2).
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "base/runtime.h"
#include "base/style.h"
#include "base/system/allocator.h"
#include "cli/report.h"
#include "cli/startup.h"
#include "cli/unavailable.h"
#include "command/commands.h"
#include "main/dispatch.h"
#ifdef VARDUNE_HAS_GUI
#include "gui/run.h"
#endif
#include "platform/arguments.h"
#include "platform/terminal.h"
#include "tls/tls.h"

namespace {

using namespace vardune;

// The desktop window runs on the main thread with a handle to the runtime; it never goes
// through the dispatcher. A build without the window toolkit says so.
#ifdef VARDUNE_HAS_GUI
Status run_desktop(Runtime& runtime, command::Commands::Gui gui) { return gui::run(runtime, std::move(gui)); }
#else
Status run_desktop(Runtime&, command::Commands::Gui) { return cli::not_available("gui"); }
#endif

}  // namespace

int main(int argc, char** argv) {
  // Before any connection can be opened: the TLS library's process-wide set-up, and an
  // allocator that keeps freed frame buffers for reuse.
  system::tune_allocator();
  tls::init();

  const bool console_takes_escapes = platform::prepare_console();
  using platform::env;
  style::set_colors_enabled(style::decide_colors(platform::is_terminal(platform::StdStream::kOut),
                                                 console_takes_escapes, env("TERM"), env("NO_COLOR"),
                                                 env("CLICOLOR"), env("CLICOLOR_FORCE")));
  cli::remove_update_left_overs();
  std::vector<std::string> arguments = platform::utf8_arguments(argc, argv);
  std::vector<char*> utf8_argv;
  for (auto& a : arguments) utf8_argv.push_back(a.data());
  utf8_argv.push_back(nullptr);
  command::Cli cli = command::Cli::parse(static_cast<int>(arguments.size()), utf8_argv.data());

  std::optional<Runtime> runtime;
  try {
    runtime.emplace(4);
  } catch (const std::system_error& e) {
    cli::report_error(Error::from_code(e.code()));
  }

  Status status;
  try {
    if (auto* gui = std::get_if<command::Commands::Gui>(&cli.command.value)) {
      status = run_desktop(*runtime, std::move(*gui));
    } else {
      status = runtime->block_on(vardune::main::run(std::move(cli)));
    }
  } catch (const std::exception& e) {
    status = Error(e.what());
  }
  if (!status) cli::report_error(status.error());
  return 0;
}
