/*
 * Turns the connect form's fields into a join request or a form error, and builds the texts of a
 * joined share's card. connect_submit only computes; submit_connect and join_from_card apply its
 * outcome to AppState, either starting the join or storing the error that the page draws in the
 * next frame. Both port fields go through local_port, so the form and the card accept the same
 * texts.
 */
#include "gui/pages/connect_form.h"

#include "base/decimal.h"
#include "base/unicode.h"
#include "format/format.h"

namespace vardune::gui {

namespace {

constexpr std::string_view kBadPort = "The local port must be a number between 1 and 65535";

// A port field's text: a number from 1 to 65535, blanks around it and a leading "+" allowed.
std::optional<std::uint16_t> local_port(std::string_view text) {
  // parse_decimal is capped at 65535, so "70000" gives none. Zero passes that cap, so it is
  // refused on the next line to keep the range 1 to 65535.
  const auto value = parse_decimal(unicode::trim(text), 65535);
  if (!value || *value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

std::variant<ConnectRequest, std::string> connect_submit(std::string_view link_text,
                                                         const std::optional<std::string>& port_text) {
  std::string_view trimmed = unicode::trim(link_text);
  // The program's own share text, as the detail page of a TCP tunnel copies it: the command, then
  // blanks, then the link.
  constexpr std::string_view kShareCommand = "vardune connect";
  if (trimmed.starts_with(kShareCommand)) {
    const std::string_view rest = trimmed.substr(kShareCommand.size());
    // The prefix counts only when blanks or nothing follow it. "vardune connect  L" becomes "L",
    // but "vardune connectx" is kept whole as the link.
    if (rest.empty() || unicode::trim_start(rest).size() < rest.size()) trimmed = unicode::trim(rest);
  }
  std::string link(trimmed);
  std::optional<std::uint16_t> port;
  if (port_text) {
    port = local_port(*port_text);
    // A blank link outranks a bad port, so a form that is empty except for a bad port still asks
    // for the link first.
    if (!port) {
      if (link.empty()) return std::string("Paste a share link first");
      return std::string(kBadPort);
    }
  }
  if (link.empty()) return std::string("Paste a share link first");
  return ConnectRequest{.link = std::move(link), .port = port};
}

void submit_connect(AppState& state) {
  auto outcome = connect_submit(state.connect_link, state.connect_port);
  if (auto* error = std::get_if<std::string>(&outcome)) {
    state.connect_error = std::move(*error);
    return;
  }
  auto& request = std::get<ConnectRequest>(outcome);
  // Joins listen only on the loopback address; a success replaces the form with the share's card.
  state.connect_share(std::move(request.link), request.port, "127.0.0.1");
}

void join_from_card(AppState& state) {
  if (!state.pending_share) return;
  // The card's port is checked by the same rules as the form's. On failure the error stays on the
  // pending share and no join starts.
  const auto port = local_port(state.pending_share->port);
  if (!port) {
    state.pending_share->error = std::string(kBadPort);
    return;
  }
  state.confirm_share(*port);
}

std::string share_port_text(const ShareForward& forward) { return "Port " + std::to_string(forward.port); }

std::string share_origin_line(const ShareView& share, Instant now) {
  return format::display_host(share.server) + " · " + format::relative_time(share.started, now);
}

std::optional<std::string> share_warning(const ShareView& share) {
  // Reconnecting is checked before the owner's state, so a lost connection hides the owner-offline
  // line.
  if (const auto* lost = share.status.get<ShareStatus::Reconnecting>()) {
    if (!lost->reason) return "Connection lost, reconnecting...";
    return "Connection lost, retrying in " + std::to_string(lost->retry_secs) + "s (" + *lost->reason + ")";
  }
  // The owner-offline line needs an online share that already forwards; before the forward arrives
  // there is nothing to say.
  if (share.status.is<ShareStatus::Online>() && share.forward && !share.forward->owner_online) {
    return "The owner is offline right now.";
  }
  return std::nullopt;
}

}  // namespace vardune::gui
