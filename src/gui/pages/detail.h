// The tunnel detail page without drawing it: the texts of its header, share box and tables, the
// colour class of a request's status, and the QR picture of the share link.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app_state.h"
#include "tunnel/events.h"
#include "tunnel/info.h"

namespace vardune::gui {

/// The most rows a table lays out per frame, whatever the log holds.
inline constexpr std::size_t kTableRows = 100;

/// Which palette colour a text takes; the drawing code maps these to the palette.
enum class Tone { kMuted, kLabel, kGreen, kTeal, kAmber, kRed };

/// "Connecting", "Online" or "Reconnecting".
std::string_view status_word(const TunnelStatus& status);
/// The status dot: muted while connecting, green online, amber reconnecting.
Tone status_tone(const TunnelStatus& status);

/// What the share box shows and "Copy" copies: the link itself when the tunnel has a public URL,
/// else "vardune connect {link}".
std::string share_text(const tunnel::TunnelInfo& info, std::string_view link);

/// "{server}/@vardune/tunnels/{id}".
std::string dashboard_url(std::string_view server, std::string_view tunnel_id);

/// The amber line while the tunnel reconnects: "Connection lost, retrying in {secs}s ({error})",
/// or "Connection lost, reconnecting..." without an error text. None in any other state.
std::optional<std::string> reconnect_line(const TunnelStatus& status);

/// The requests table's method cell: "WS" for a websocket, else the method.
std::string method_cell(const tunnel::RequestLog& request);
/// Green for 2xx, teal for 3xx, amber for 4xx, red for everything else.
Tone http_status_tone(std::uint16_t status);
/// "{client} · {origin} · {ago}", or "{client} · {ago}" when nothing is known of the visitor.
std::string request_detail_line(const RequestEntry& entry, Instant now);

/// Open connections in the log.
std::size_t open_connections(const std::deque<tunnel::ConnectionLog>& connections);
/// Right end of a connection row: the label of an open one (empty without), and
/// "{in} in · {out} out · {duration}" for a closed one.
std::string connection_summary(const tunnel::ConnectionLog& connection);
/// Second line of a connection row: where an open one comes from, why a closed one ended.
std::optional<std::string> connection_detail_line(const tunnel::ConnectionLog& connection);

/// The QR code of a text as a picture: one pixel per module with a quiet zone of two modules,
/// dark modules in the window background's colour and light ones in the text colour. RGBA,
/// rows top to bottom, `size` × `size` pixels.
struct QrPicture {
  int size = 0;
  std::vector<std::uint8_t> rgba;
};
/// None when the text does not fit any QR version.
std::optional<QrPicture> qr_picture(std::string_view text);

}  // namespace vardune::gui
