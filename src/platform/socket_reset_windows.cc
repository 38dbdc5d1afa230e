/*
 * The Winsock form of the Linux version: u_short linger fields, a SOCKET handle, and the option
 * passed as const char*.
 */
#include <winsock2.h>

#include "platform/socket_reset.h"

namespace vardune::platform {

bool set_reset_on_close(NativeSocket socket, bool reset) {
  const ::linger option{static_cast<u_short>(reset ? 1 : 0), 0};
  return ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option),
                      sizeof option) == 0;
}

}  // namespace vardune::platform
