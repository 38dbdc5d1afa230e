// build/system_helpers: runs one of the program's paths that start a system program, so that a
// test can run them from a copy put where it likes, in a current folder of its choosing. Prints
// what the path reported: "ok: {result}" or "error: {message}", and ends with 0 either way.
//   system_helpers scan            the tunnel list's port scan (netstat, tasklist): the ports found
//   system_helpers register        the link scheme, for this program (reg): the key
//   system_helpers forget          (reg)
//   system_helpers login-on        the launch-at-login value, for this program (reg)
//   system_helpers login-off       (reg)
//   system_helpers logon           the logon task, for this program (powershell, schtasks)
//   system_helpers logoff          (schtasks)
//   system_helpers install TEXT    the installer's cmd.exe, running TEXT
#include <cstdio>
#include <string>
#include <vector>

#include "base/result.h"
#include "gui/port_scan.h"
#include "platform/arguments.h"
#include "platform/autostart.h"
#include "platform/logon.h"
#include "platform/paths.h"
#include "platform/self_update.h"
#include "platform/url_scheme.h"

namespace {

using vardune::Result;
using vardune::Status;
namespace platform = vardune::platform;

int report(const Result<std::string>& result) {
  const std::string line = result ? "ok: " + *result : "error: " + result.error().to_string();
  std::printf("%s\n", line.c_str());
  return 0;
}

int report(const Status& status) {
  if (!status) return report(Result<std::string>(status.error()));
  return report(Result<std::string>(std::string()));
}

Result<std::string> launch_at_login(bool on, const std::string& exe) {
  Result<bool> written = platform::set_launch_at_login(on, exe);
  if (!written) return std::move(written).error();
  return std::string(*written ? "written" : "refused") + ", listed: " + (platform::launch_at_login() ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::utf8_arguments(argc, argv);
  Result<std::filesystem::path> own = platform::executable_path();
  if (args.size() < 2 || !own) {
    std::fprintf(stderr, "usage: system_helpers scan|register|forget|login-on|login-off|logon|logoff|install TEXT\n");
    return 2;
  }
  const std::string& what = args[1];
  const std::string exe = own->string();
  if (what == "scan") {
    return report(Result<std::string>(std::to_string(vardune::gui::system_listening_ports().size()) + " listening"));
  }
  if (what == "register") return report(platform::register_url_handler(exe));
  if (what == "forget") return report(platform::unregister_url_handler());
  if (what == "login-on") return report(launch_at_login(true, exe));
  if (what == "login-off") return report(launch_at_login(false, exe));
  if (what == "logon") return report(platform::register_logon_start(exe));
  if (what == "logoff") return report(platform::unregister_logon_start());
  if (what == "install" && args.size() == 3) return report(platform::start_installer(args[2]));
  std::fprintf(stderr, "system_helpers: unknown path %s\n", what.c_str());
  return 2;
}
