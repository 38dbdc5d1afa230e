// The full-screen dashboard of a foreground tunnel: takes the terminal over, draws the App after
// every event, key and 200 ms tick, and gives the terminal back when the run's events end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/result.h"
#include "signals/stop.h"
#include "tui/app.h"
#include "tui/widgets.h"
#include "tunnel/events.h"

namespace vardune::tui {

/// Runs the dashboard on a thread of its own (no runtime worker ever waits on the terminal) and
/// completes when every sender of `events` is gone: with the reason of the last Ended event, if
/// any, or with an error when the terminal could not be set up ("failed to initialize terminal")
/// or a draw failed. The quit keys (q, Ctrl+C) set `stop`; the caller must still end the session.
boost::asio::awaitable<Result<std::optional<std::string>>> run_dashboard(
    std::string server, std::string account, std::string target, std::optional<std::string> shaping, bool is_tcp,
    Receiver<tunnel::TunnelEvent> events, signals::StopSender stop);

/// The key that a character read from the terminal in raw mode stands for: Esc is kEscape, and
/// the control codes of Ctrl+A to Ctrl+Z are their lower-case letter with `ctrl` (except Tab,
/// Enter and Ctrl+J, which stay characters).
Key key_for_char(char32_t ch);

/// The wide characters that the terminal library gets for a cell whose symbol is `symbol`
/// (UTF-8), at most `max` of them. Decoded here rather than by the C library, whose character
/// type on Windows is a legacy code page whatever the console shows. Bytes that are not UTF-8
/// become U+FFFD, and so does a character that a 16-bit wchar_t cannot hold alone.
std::wstring cell_characters(std::string_view symbol, std::size_t max);

}  // namespace vardune::tui
