#include "auth/percent.h"

#include "connect/percent.h"

namespace vardune::auth {

// Invite links and share links read their "server" piece with the same decoder.
std::string percent_decode(std::string_view text) { return connect::percent_decode(text); }

}  // namespace vardune::auth
