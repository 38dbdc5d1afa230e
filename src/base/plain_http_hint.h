// The next step under a TLS connection that the server answered in plain text. A server typed
// without a scheme is taken as https; one that speaks plain http then answers the TLS greeting
// with an HTTP error page, which TLS reports only as "wrong version number". Shared by the two
// ways out to a server (the HTTP API and the relay's websocket) so that both say the same.
#pragma once

#include <string>
#include <string_view>

namespace vardune {

/// "The server may speak plain http: try http://{rest}", where `url` is the server's
/// "https://{rest}" or "wss://{rest}" (the websocket's "/@vardune/ws" dropped, so that the
/// address is the one the user types).
std::string plain_http_hint(std::string_view url);

}  // namespace vardune
