// Who is at the far end of a loopback connection: a secret sent over it reaches only a program
// of the same user.
#pragma once

#include <cstdint>

namespace vardune::platform {

/// Whether the socket at 127.0.0.1:`remote_port` that this process's connection from
/// 127.0.0.1:`local_port` reached belongs to the user this process runs as. Linux reads the
/// owner from the kernel's socket tables; Windows finds the process that owns the far end in the
/// system's TCP tables and compares the user of its token with ours. Either answers false when
/// it cannot tell. Blocks briefly: the far end shows in the tables once the system has finished
/// the connection on its side.
bool loopback_peer_is_same_user(std::uint16_t local_port, std::uint16_t remote_port);

}  // namespace vardune::platform
