#include "platform/autostart.h"

#include <string>
#include <vector>

#include "platform/process.h"

namespace vardune::platform {
namespace {

constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// reg.exe with the arguments, its output captured and dropped.
Result<bool> reg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "reg");
  auto r = run_process(arguments, {.capture_output = true});
  if (!r) return std::move(r).error();
  return r->exit_code == 0;
}

}  // namespace

bool launch_at_login() {
  auto r = reg({"query", kRunKey, "/v", "vardune"});
  return r.ok() && *r;
}

Result<bool> set_launch_at_login(bool on, const std::filesystem::path& exe) {
  if (on) return reg({"add", kRunKey, "/v", "vardune", "/t", "REG_SZ", "/d", "\"" + exe.string() + "\" gui --hidden", "/f"});
  return reg({"delete", kRunKey, "/v", "vardune", "/f"});
}

}  // namespace vardune::platform
