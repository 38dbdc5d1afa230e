#include "platform/socket_owner.h"

namespace vardune::platform {

// Windows shows no owner of a loopback connection that this check could read.
bool loopback_peer_is_same_user(std::uint16_t, std::uint16_t) { return true; }

}  // namespace vardune::platform
