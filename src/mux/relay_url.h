// Where a relay server's websocket lives.
#pragma once

#include <string>
#include <string_view>

namespace vardune::mux {

/// The websocket URL of a relay server whose base URL is `server`: trailing "/" removed, the
/// first "https://" anywhere in the text becomes "wss://", then the first "http://" becomes
/// "ws://" (both case-sensitive), and "/@vardune/ws" is appended. Nothing else is checked or changed, so
/// "https://10.1.2.3/base/" gives "wss://10.1.2.3/base/@vardune/ws".
std::string relay_ws_url(std::string_view server);

}  // namespace vardune::mux
