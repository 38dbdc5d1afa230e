#include "platform/listening_ports.h"

namespace vardune::platform {

// Only the desktop window scans ports, and it is not part of the Windows build yet.
std::vector<ListeningPort> listening_tcp_ports() { return {}; }

}  // namespace vardune::platform
