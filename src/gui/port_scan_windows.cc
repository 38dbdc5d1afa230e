#include "gui/port_scan.h"
#include "platform/process.h"

namespace vardune::gui {

std::vector<ListeningPort> system_listening_ports() {
  // The tools run without a console window of their own; their exit status is not looked at,
  // only what they listed.
  const ToolRunner run = [](const std::vector<std::string>& argv) -> std::optional<std::string> {
    auto ran = platform::run_process(argv, {.capture_output = true});
    if (!ran) return std::nullopt;
    return std::move(ran->out);
  };
  return ports_from_windows_tools(run);
}

}  // namespace vardune::gui
