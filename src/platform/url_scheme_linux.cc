#include "platform/url_scheme.h"

#include <filesystem>

#include "platform/desktop_files.h"
#include "platform/process.h"
#include "platform/xdg_linux.h"

namespace vardune::platform {

namespace fs = std::filesystem;

namespace {

Result<fs::path> entry_path() {
  Result<fs::path> home = xdg::data_home();
  if (!home) return home;
  return *home / "applications" / std::string(kUrlHandlerEntry);
}

}  // namespace

Result<std::string> register_url_handler(const std::string& exe) {
  Result<fs::path> path = entry_path();
  if (!path) return std::move(path).error();
  if (Status written = xdg::write_entry(*path, url_handler_entry(exe)); !written) return std::move(written).error();
  Result<ProcessResult> ran =
      run_process({"xdg-mime", "default", std::string(kUrlHandlerEntry), std::string(kSchemeMimeType)});
  if (!ran) return std::move(ran).error();
  if (ran->exit_code != 0) return Error("xdg-mime refused to register " + path->string());
  return path->string();
}

Status unregister_url_handler() {
  Result<fs::path> path = entry_path();
  if (!path) return std::move(path).error();
  return xdg::remove_entry(*path);
}

}  // namespace vardune::platform
