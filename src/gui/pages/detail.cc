/*
 * Computes the detail page's texts and colour classes from a TunnelView without drawing anything,
 * so detail_ui only lays them out. The QR code is turned into raw RGBA pixels here, ready for the
 * texture upload done by the drawing code.
 */
#include "gui/pages/detail.h"

#include <algorithm>

#include "format/format.h"
#include "format/qr.h"

namespace vardune::gui {

// Any status other than Online or Reconnecting reads as "Connecting"; status_tone falls back the
// same way, to muted.
std::string_view status_word(const TunnelStatus& status) {
  if (status.is<TunnelStatus::Online>()) return "Online";
  if (status.is<TunnelStatus::Reconnecting>()) return "Reconnecting";
  return "Connecting";
}

Tone status_tone(const TunnelStatus& status) {
  if (status.is<TunnelStatus::Online>()) return Tone::kGreen;
  if (status.is<TunnelStatus::Reconnecting>()) return Tone::kAmber;
  return Tone::kMuted;
}

std::string share_text(const tunnel::TunnelInfo& info, std::string_view link) {
  // Without a public URL the link is prefixed with the command that connect_submit strips again,
  // so the copied text can be pasted straight into the connect form.
  if (info.url) return std::string(link);
  return "vardune connect " + std::string(link);
}

std::string dashboard_url(std::string_view server, std::string_view tunnel_id) {
  return std::string(server) + "/@vardune/tunnels/" + std::string(tunnel_id);
}

std::optional<std::string> reconnect_line(const TunnelStatus& status) {
  const auto* lost = status.get<TunnelStatus::Reconnecting>();
  if (!lost) return std::nullopt;
  if (!lost->error) return "Connection lost, reconnecting...";
  return "Connection lost, retrying in " + std::to_string(lost->retry_secs) + "s (" + *lost->error + ")";
}

std::string method_cell(const tunnel::RequestLog& request) {
  return request.kind == "ws" ? std::string("WS") : request.method;
}

// Anything outside 200 to 499 is red, including 1xx: a websocket upgrade's 101 shows red, just
// like a 500.
Tone http_status_tone(std::uint16_t status) {
  if (status >= 200 && status <= 299) return Tone::kGreen;
  if (status >= 300 && status <= 399) return Tone::kTeal;
  if (status >= 400 && status <= 499) return Tone::kAmber;
  return Tone::kRed;
}

std::string request_detail_line(const RequestEntry& entry, Instant now) {
  std::string line = entry.log.ip + " · ";
  if (auto origin = format::describe_visitor(entry.log)) line += *origin + " · ";
  return line + format::relative_time(entry.at, now);
}

std::size_t open_connections(const std::deque<tunnel::ConnectionLog>& connections) {
  return static_cast<std::size_t>(
      std::count_if(connections.begin(), connections.end(), [](const tunnel::ConnectionLog& c) { return c.open; }));
}

std::string connection_summary(const tunnel::ConnectionLog& connection) {
  // An open connection without a label yields an empty text, and the connections table then leaves
  // its right cell out.
  if (connection.open) return connection.label.value_or("");
  return format::format_bytes(connection.bytes_in) + " in · " + format::format_bytes(connection.bytes_out) + " out · " +
         format::format_duration(connection.duration);
}

std::optional<std::string> connection_detail_line(const tunnel::ConnectionLog& connection) {
  if (connection.open) return format::format_connection_origin(connection);
  return connection.reason;
}

// The picture's side is the symbol's side plus two quiet modules on each side. For example, a
// 21-module symbol becomes 25×25 pixels, or 2500 bytes of RGBA, reserved up front.
std::optional<QrPicture> qr_picture(std::string_view text) {
  const auto symbol = format::qr_encode(text);
  if (!symbol) return std::nullopt;
  constexpr int kQuiet = 2;
  // The window background and the text colour, so that the code reads as the page's own ink.
  constexpr std::uint8_t kDark[4] = {0x11, 0x10, 0x0E, 0xFF};
  constexpr std::uint8_t kLight[4] = {0xFA, 0xFA, 0xF9, 0xFF};
  QrPicture picture;
  picture.size = symbol->size + 2 * kQuiet;
  picture.rgba.reserve(static_cast<std::size_t>(picture.size) * picture.size * 4);
  for (int y = 0; y < picture.size; ++y) {
    for (int x = 0; x < picture.size; ++x) {
      const int mx = x - kQuiet, my = y - kQuiet;
      // Pixels whose module coordinates fall outside the symbol belong to the quiet zone and
      // always take the light colour.
      const bool dark = mx >= 0 && my >= 0 && mx < symbol->size && my < symbol->size && symbol->dark_at(mx, my);
      const auto* colour = dark ? kDark : kLight;
      picture.rgba.insert(picture.rgba.end(), colour, colour + 4);
    }
  }
  return picture;
}

}  // namespace vardune::gui
