#include "platform/autostart.h"

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/windows_commands.h"

namespace vardune::platform {
namespace {

namespace commands = windows;

// reg.exe with the arguments, its output captured and dropped: whether it exited with 0.
Result<bool> reg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "reg");
  auto r = run_process(arguments, {.capture_output = true});
  if (!r) return std::move(r).error();
  return r->exit_code == 0;
}

}  // namespace

bool launch_at_login() {
  auto r = reg(commands::launch_at_login_query());
  return r.ok() && *r;
}

Result<bool> set_launch_at_login(bool on, const std::filesystem::path& exe) {
  return reg(on ? commands::launch_at_login_add(exe.string()) : commands::launch_at_login_delete());
}

}  // namespace vardune::platform
