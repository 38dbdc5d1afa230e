/*
 * Implements the service commands on top of platform registration calls. install checks, in order,
 * that the config loads, that credentials exist, and where the manifest lives. A missing or
 * unstatable manifest is written as the example, and the command fails asking the user to edit it;
 * otherwise the manifest must load before the logon start is registered and the result printed.
 * uninstall only unregisters and prints.
 */
#include "service/service.h"

#include <filesystem>

#include "base/style.h"
#include "config/config.h"
#include "manifest/manifest.h"
#include "platform/files.h"
#include "platform/logon.h"
#include "platform/paths.h"
#include "platform/terminal.h"
#include "platform/url_scheme.h"

namespace vardune::service {

namespace fs = std::filesystem;

namespace {

void print(const std::string& text) {
  platform::write_std(platform::StdStream::kOut, text);
}

// A missing manifest becomes the example, so that the user has something to edit. One that
// appears meanwhile (the user's, or another install's example) is never replaced: false then.
Result<bool> write_example(const fs::path& manifest) {
  // The directory is created first. create_private_file yields true for a new file and false when
  // one already exists.
  if (Status made = platform::create_private_dir(manifest.parent_path()); !made) return std::move(made).error();
  return platform::create_private_file(manifest, kExampleManifest);
}

}  // namespace

Result<std::string> current_exe() {
  Result<fs::path> exe = platform::executable_path();
  if (!exe) return std::move(exe).error().context("Could not find the vardune binary");
  return exe->string();
}

Result<std::string> register_url_scheme() {
  Result<std::string> exe = current_exe();
  if (!exe) return exe;
  return platform::register_url_handler(*exe);
}

Status unregister_url_scheme() { return platform::unregister_url_handler(); }

Status install() {
  Result<config::Config> settings = config::load();
  if (!settings) return std::move(settings).error();
  if (Result<config::Credentials> linked = config::credentials(*settings); !linked) return std::move(linked).error();
  Result<fs::path> manifest = manifest::path();
  if (!manifest) return std::move(manifest).error();
  std::error_code unreadable;
  // A status error is treated like absence, so writing the example is attempted; if a file turns
  // up meanwhile, write_example yields false and that file is used.
  const bool present = fs::exists(fs::status(*manifest, unreadable));
  if (unreadable || !present) {
    Result<bool> wrote = write_example(*manifest);
    if (!wrote) return std::move(wrote).error();
    if (*wrote) {
      return Error("Wrote an example to " + manifest->string() + ". Edit it, then run `vardune service install` again");
    }
  }
  // Loaded only to be validated; the tunnels themselves are discarded.
  if (auto tunnels = manifest::load(*manifest); !tunnels) return std::move(tunnels).error();

  Result<std::string> exe = current_exe();
  if (!exe) return std::move(exe).error();
  Result<std::string> how = platform::register_logon_start(*exe);
  if (!how) return std::move(how).error();
  print(style::mark_ok() + " vardune starts with your session: " + *how + "\n");
  print("  Tunnels: " + style::dim(manifest->string()) + "\n");
  return {};
}

Status uninstall() {
  // A failure returns before anything is printed.
  if (Status removed = platform::unregister_logon_start(); !removed) return removed;
  print(style::mark_ok() + " Service removed\n");
  return {};
}

}  // namespace vardune::service
