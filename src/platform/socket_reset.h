// How a TCP connection ends when this program closes it: in order (the peer reads the end of the
// data), or aborted (a reset: SO_LINGER on with a zero time). Set on the socket itself, under the
// async runtime: the runtime's own linger option is undone by a socket's destructor (so that a
// destructor never blocks), while a reset must hold however the socket goes, its task torn down
// with the runtime or the process exiting. A zero linger never blocks a close.
#pragma once

#include <cstdint>

namespace vardune::platform {

/// A socket as the system knows it: a descriptor on Linux, a SOCKET on Windows.
using NativeSocket = std::uintptr_t;

/// Makes every later close of `socket` a reset (`reset` true), or an orderly end again (false).
/// False when the system refused (a socket already closed, say).
bool set_reset_on_close(NativeSocket socket, bool reset);

}  // namespace vardune::platform
