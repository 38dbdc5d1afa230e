// The connect page without drawing it: the form's submit (which link and port to join, or the
// error for the red box) and the texts of a joined share's card.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "gui/app_state.h"

namespace vardune::gui {

/// What a submit of the connect form asks for: a trimmed link and an optional local port.
struct ConnectRequest {
  std::string link;
  std::optional<std::uint16_t> port;
  bool operator==(const ConnectRequest&) const = default;
};

/// The request the form's fields make, or the form error. The link may come as the program's own
/// share text ("vardune connect LINK"). The port field, when shown, must hold a number from 1 to
/// 65535 (blanks around it and a leading "+" allowed); an empty link is reported before a bad
/// port.
std::variant<ConnectRequest, std::string> connect_submit(std::string_view link, const std::optional<std::string>& port);

/// Runs a submit on the state: joins on 127.0.0.1 (which replaces the form) or shows the error.
void submit_connect(AppState& state);

/// The Join of the card of a share link from outside: joins at the card's port, or puts the
/// port error ("The local port must be a number between 1 and 65535") on the card.
void join_from_card(AppState& state);

/// "Port {port}" once the share forwards, for the card's first line.
std::string share_port_text(const ShareForward& forward);
/// "{host} · {ago}" under the first line.
std::string share_origin_line(const ShareView& share, Instant now);
/// The amber line: the owner is offline, or the connection is being retried; none otherwise.
std::optional<std::string> share_warning(const ShareView& share);

}  // namespace vardune::gui
