/*
 * Switches SO_LINGER with a zero time on (reset on close) or off (orderly close).
 */
#include <sys/socket.h>

#include "platform/socket_reset.h"

namespace vardune::platform {

bool set_reset_on_close(NativeSocket socket, bool reset) {
  const ::linger option{reset ? 1 : 0, 0};
  return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &option, sizeof option) == 0;
}

}  // namespace vardune::platform
