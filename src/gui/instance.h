// One desktop instance per user. The first `vardune gui` listens on a loopback port and writes
// that port and a random token into the instance file; a later start reads the file, connects and
// hands its link over instead of opening a second window.
//
// Instance file, exactly:  "<port>\n<token>\n"   (port in decimal, token as drawn; nothing else)
// Request (later start):   "<token> <link>\n"     (link empty when there is none)
// Reply (first instance):  "ok\n", only when the request was accepted; otherwise the connection
//                          is closed without a byte.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/result.h"
#include "base/task.h"
#include "gui/shell.h"

namespace vardune::gui {

/// "gui.instance" in the settings folder, which is created (readable by the user alone) when
/// missing; that creation's error, or "No config directory", is returned.
Result<std::filesystem::path> instance_path();

namespace instance {

/// How long a later start waits for the connection and for each read of the reply. Past it, it
/// takes the port for some other program's and becomes the instance itself, so the limit is far
/// above what a running instance takes to answer on a busy machine (800 ms was not: a loaded
/// machine made later starts open second windows and lose their links).
inline constexpr std::chrono::milliseconds kExchangeTimeout{5000};
/// How long the listener waits for each request line, counted from the accept. A later start that
/// has only just begun may take a while to send it on a busy machine, and a request cut off here
/// is lost and reported as refused; waiting costs the listener nothing but an idle connection.
inline constexpr std::chrono::milliseconds kRequestTimeout{10000};
/// The longest request line the listener reads, line feed included; a longer one is closed
/// without reply. A real request is a 32-character token, a blank, one link and a line feed.
inline constexpr std::size_t kMaxRequestLine = 8192;
/// The listener's pause after a failed accept, so that running out of descriptors is no busy loop.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

/// A new 32-character token of digits and lower-case letters, from the system's cryptographic
/// random source. Fails only when that source cannot be read.
Result<std::string> random_token();

/// The listener's port and the token, as a later start reads them from the instance file.
struct InstanceFile {
  std::uint16_t port = 0;
  std::string token;
  bool operator==(const InstanceFile&) const = default;
};

/// The instance file's content for `port` and `token`.
std::string format_instance_file(std::uint16_t port, std::string_view token);
/// Reads the instance file's content: line 1 the port (an optional "+", digits, at most 65535),
/// line 2 the token as it stands; one carriage return before each line feed is dropped, further
/// lines are ignored. Nothing when the text is not UTF-8, has fewer than two lines or a bad port.
std::optional<InstanceFile> parse_instance_file(std::string_view text);

/// Writes the instance file, readable by the user alone. A symbolic link or anything else at the
/// path is replaced, never written through.
Status write_instance_file(std::uint16_t port, std::string_view token);
/// Deletes the instance file when the instance ends; every failure is ignored.
void remove_instance_file();

/// What the listener makes of one request line: nothing when the token is wrong (the connection
/// is then closed without reply), otherwise the command to send, with the link when one came.
std::optional<ShellCommand::Activate> read_request(std::string_view line, std::string_view token);

/// How a later start's hand-over went.
enum class HandOver {
  /// The running instance answered "ok": it has the link.
  kAccepted,
  /// A listener of this user took the request and closed the connection without a byte, as the
  /// running instance does with a request it refuses (one over kMaxRequestLine, a wrong token).
  /// The caller must not become a second instance.
  kRefused,
  /// No instance answered (no file, nothing listening, silence, some other program's reply, a
  /// port held by another user): nothing of the attempt remains and the caller becomes the
  /// instance.
  kNoInstance,
};

/// The later start's side: reads the instance file, connects to the port it names and hands
/// `link` over. On Linux the token and link are sent only to a listener of the same user. Blocks
/// the calling thread for at most kExchangeTimeout to connect and kExchangeTimeout for each read
/// of the reply.
HandOver hand_over(const std::optional<std::string>& link);
/// hand_over() to a known port with a known token, for when the file has been read already.
HandOver hand_over_to(std::uint16_t port, std::string_view token, const std::optional<std::string>& link);

/// Serves hand-overs until the task is aborted, each connection on its own task under its own
/// kRequestTimeout: each request with the right token sends ShellCommand::Activate on `shell`,
/// calls notify_repaint() and is answered "ok\n".
boost::asio::awaitable<void> link_listener(boost::asio::ip::tcp::acceptor listener, std::string token,
                                           UnboundedSender<ShellCommand> shell, RepaintHandle repaint);

/// The first instance's set-up: binds a listener on 127.0.0.1 (port chosen by the system), draws a
/// token, writes the instance file and starts link_listener() on `ex`. Fails with "Could not
/// listen for links from the browser" and the cause; nothing is left listening then.
Result<Task> start_link_listener(const boost::asio::any_io_executor& ex, UnboundedSender<ShellCommand> shell,
                                 RepaintHandle repaint);

}  // namespace instance
}  // namespace vardune::gui
