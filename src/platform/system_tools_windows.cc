#include "platform/system_tools_windows.h"

#include "platform/process.h"

namespace vardune::platform {

Result<int> run_tool(const std::string& program, const std::string& name, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto r = run_process(argv);
  // run_process names the program as it was asked for; the message names the tool.
  if (!r) return Error("Could not run " + name, Error(r.error().chain().back()));
  return r->exit_code;
}

}  // namespace vardune::platform
