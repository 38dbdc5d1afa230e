#include "gui/port_scan.h"
#include "platform/listening_ports.h"
#include "platform/process.h"

namespace vardune::gui {

std::vector<ListeningPort> scan_listening_ports() {
  count_port_scan();
  return select_listening_ports(platform::listening_tcp_ports(), platform::current_process_id());
}

}  // namespace vardune::gui
