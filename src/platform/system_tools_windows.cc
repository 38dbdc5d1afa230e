#include "platform/system_tools_windows.h"

#include <cstdio>

#include "platform/process.h"

namespace vardune::platform {

Result<ProcessResult> run_tool_quietly(const std::string& program, const std::string& name,
                                       const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto r = run_process(argv, {.capture_output = true});
  // run_process names the program as it was asked for; the message names the tool.
  if (!r) return Error("Could not run " + name, Error(r.error().chain().back()));
  return r;
}

void show_tool_failure(const ProcessResult& result) {
  // The tools report every success on standard output ("The operation completed
  // successfully"); only what they say when they fail is worth showing.
  const std::string& said = result.err.empty() ? result.out : result.err;
  std::fwrite(said.data(), 1, said.size(), stderr);
}

Result<int> run_tool(const std::string& program, const std::string& name, const std::vector<std::string>& arguments) {
  auto r = run_tool_quietly(program, name, arguments);
  if (!r) return std::move(r).error();
  if (r->exit_code != 0) show_tool_failure(*r);
  return r->exit_code;
}

Result<int> ask_tool(const std::string& program, const std::string& name, const std::vector<std::string>& arguments) {
  auto r = run_tool_quietly(program, name, arguments);
  if (!r) return std::move(r).error();
  return r->exit_code;
}

}  // namespace vardune::platform
