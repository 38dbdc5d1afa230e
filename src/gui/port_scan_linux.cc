/*
 * Lists listening TCP sockets on this system by handing the whole job to the platform's reader.
 */
#include "gui/port_scan.h"
#include "platform/listening_ports.h"

namespace vardune::gui {

std::vector<ListeningPort> system_listening_ports() { return platform::listening_tcp_ports(); }

}  // namespace vardune::gui
