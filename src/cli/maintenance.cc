/*
 * Runs the update, service and URL-scheme commands. run_update asks for the latest release while a
 * spinner shows, compares it with the running version and installs it when newer. One spinner slot
 * serves both waits. run_service and run_links map their action to the matching service call and
 * print a confirmation only on success.
 */
#include "cli/maintenance.h"

#include <string>

#include "base/style.h"
#include "cli/spinner.h"
#include "platform/terminal.h"
#include "service/service.h"
#include "update/update.h"

namespace vardune::cli {

namespace asio = boost::asio;

namespace {

void print(const std::string& text) {
  platform::write_std(platform::StdStream::kOut, text);
}

const std::string kScheme = "vardune://";

}  // namespace

asio::awaitable<Status> run_update() {
  // Decides both the install mode passed to install and which success line is printed.
  const bool installed = update::is_program_files_install();
  // A slow forge may keep each step waiting up to its time limit: a terminal shows what is
  // being waited for (nothing is drawn when standard error is not one).
  const ConsoleIo io = process_console_io();
  SpinnerSlot waiting;
  spinner_start(waiting, "Looking for the latest release...", io);
  Result<std::string> latest = co_await update::fetch_latest();
  // Cleared before either the error or the result line, so no spinner frame is left over the
  // output.
  spinner_clear(waiting);
  if (!latest) co_return std::move(latest).error().context("Could not reach GitHub to look for releases");
  const std::string running(update::kRunningVersion);
  if (!update::is_newer(*latest)) {
    print(style::mark_ok() + " vardune " + style::cyan(running) + " is the latest version\n");
    co_return Status();
  }
  // The tag comes from the release service: shown, never obeyed by the terminal.
  const std::string tag = style::escape_control(*latest);
  print("Updating vardune " + style::dim(running) + " to " + style::paint(tag, {.color = style::Color::kCyan, .bold = true}) +
        "\n");
  spinner_start(waiting, "Downloading vardune " + tag + "...", io);
  Status done = co_await update::install(*latest, installed, false);
  spinner_clear(waiting);
  if (!done) co_return done;
  if (installed) {
    print(style::mark_ok() + " The installer is running, vardune " + tag + " is ready in a moment\n");
  } else {
    print(style::mark_ok() + " Updated to vardune " + tag + "\n");
  }
  co_return Status();
}

asio::awaitable<Status> run_service(command::ServiceAction action) {
  // Any action other than kInstall uninstalls.
  co_return action == command::ServiceAction::kInstall ? service::install() : service::uninstall();
}

asio::awaitable<Status> run_links(command::LinksAction action) {
  if (action == command::LinksAction::kRegister) {
    Result<std::string> where = service::register_url_scheme();
    if (!where) co_return std::move(where).error();
    print(style::mark_ok() + " " + style::paint(kScheme, {.color = style::Color::kCyan, .bold = true}) +
          " links now open in this vardune\n");
    print("  " + style::dim(*where) + "\n");
    print("  Your browser will ask before it opens one.\n");
    co_return Status();
  }
  // Any action other than kRegister removes the scheme; on failure its status is returned and
  // nothing is printed.
  if (Status removed = service::unregister_url_scheme(); !removed) co_return removed;
  print(style::mark_ok() + " " + style::bold(kScheme) + " links are no longer handled by vardune\n");
  co_return Status();
}

}  // namespace vardune::cli
