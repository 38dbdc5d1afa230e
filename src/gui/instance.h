// One desktop instance per user. The first `vardune gui` takes the desktop lock, listens on a
// loopback port and writes that port and a random token into the instance file; a later start
// finds the lock taken, reads the file, connects and hands its link over instead of opening a
// second window. The lock, not the file, says whether a desktop runs: two starts at once cannot
// both find "no desktop yet", and the system lets go of the lock of a desktop that crashed.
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
#include "platform/instance_lock.h"

namespace vardune::gui {

/// "gui.instance" in the settings folder, which is created (readable by the user alone) when
/// missing; that creation's error, or "No config directory", is returned.
Result<std::filesystem::path> instance_path();

/// "gui.lock" in the settings folder (created as instance_path() does): the lock that the desktop
/// holds for its whole life (platform/instance_lock.h).
Result<std::filesystem::path> lock_path();

namespace instance {

using Clock = std::chrono::steady_clock;

/// How long a later start waits in all for the running desktop to take its link: for the
/// desktop's instance file when its lock is taken and the file not yet written (a desktop that
/// is starting too), for the connection, for the request to go and for the reply, together.
/// Past it, it says that the desktop does not answer; it never becomes a second desktop. Far
/// above what a running desktop takes to answer on a busy machine (800 ms was not).
inline constexpr std::chrono::milliseconds kExchangeTimeout{5000};
/// How long a later start waits before it looks again for a desktop whose lock is taken but which
/// did not answer yet (its instance file missing, or naming a port that is not listening).
inline constexpr std::chrono::milliseconds kRetryPause{50};
/// How long the listener waits for each request line, counted from the accept. A later start that
/// has only just begun may take a while to send it on a busy machine, and a request cut off here
/// is lost and reported as refused; waiting costs the listener nothing but an idle connection.
inline constexpr std::chrono::milliseconds kRequestTimeout{10000};
/// The longest request line the listener reads, line feed included; a longer one is closed
/// without reply. A real request is a 32-character token, a blank, one link and a line feed.
inline constexpr std::size_t kMaxRequestLine = 8192;
/// The most connections the listener waits on at once for their request; a further one closes
/// the one that has waited longest. Any local program can open connections and say nothing.
inline constexpr std::size_t kMaxWaiting = 32;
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
/// Deletes the instance file when the desktop ends, but only while it still names `own` (port
/// and token): a file that names another listener is left alone. Every failure is ignored.
void remove_instance_file(const InstanceFile& own);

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
  /// No instance answered before the deadline (no file, nothing listening, silence, some other
  /// program's reply, a port held by another user): nothing of the attempt remains. A connection
  /// that was open is reset, so that a desktop that reads the request later drops it.
  kNoInstance,
};

/// One hand-over through the instance file: reads it, connects to the port it names and hands
/// `link` over, all by `deadline`. On Linux the token and link are sent only to a listener of the
/// same user. Blocks the calling thread until the outcome is known or the deadline has passed.
HandOver hand_over(const std::optional<std::string>& link, Clock::time_point deadline);
/// hand_over() to a known port with a known token, for when the file has been read already.
HandOver hand_over_to(std::uint16_t port, std::string_view token, const std::optional<std::string>& link,
                      Clock::time_point deadline);
/// hand_over_to() within kExchangeTimeout from now.
HandOver hand_over_to(std::uint16_t port, std::string_view token, const std::optional<std::string>& link);

/// How the start of a desktop ended its search for a running one.
struct Claim {
  enum class Outcome {
    /// This process holds the desktop lock (in `lock`, to be kept until the desktop ends) and no
    /// running desktop took the link: it becomes the desktop.
    kDesktop,
    /// The running desktop took the link.
    kHandedOver,
    /// The running desktop refused the link (see HandOver::kRefused).
    kRefused,
    /// Another process holds the desktop lock but did not take the link by the deadline.
    kNoAnswer,
  };
  Outcome outcome = Outcome::kNoAnswer;
  std::optional<platform::InstanceLock> lock;
  /// kNoAnswer: the process that holds the lock, when its lock file names it.
  std::optional<std::uint32_t> holder;
};

/// The start of `vardune gui`: takes the desktop lock before it looks for a running desktop, then
/// hands `link` over to whatever desktop the instance file names (a desktop that took no lock may
/// still run). While another process holds the lock it looks again every kRetryPause until the
/// running desktop takes the link, refuses it, or lets go of the lock (this process then holds
/// it), or until kExchangeTimeout has passed: one deadline for the whole search. A desktop that
/// ends while the link waits for it (its lock let go, or its file gone) has not refused it: the
/// search goes on. Fails only when
/// the lock file cannot be made or locked, with "Could not check for a running vardune desktop".
Result<Claim> claim_desktop(const std::optional<std::string>& link);

/// What a later start reports when the desktop that holds the lock (`holder`, when known) did not
/// take its link: the sentence, and the next step naming the command that ends it.
Error no_answer_error(std::optional<std::uint32_t> holder);
/// What a later start reports when the running desktop refused its link.
Error refused_error();
/// `error` with the link that was not handed over after its next step, as the terminal shows it.
Error with_link_not_handed_over(Error error, const std::optional<std::string>& link);

/// Serves hand-overs until the task is aborted, each connection on its own task under its own
/// kRequestTimeout, at most kMaxWaiting at once: each request with the right token whose sender
/// still waits for the answer sends ShellCommand::Activate on `shell`, calls notify_repaint() and
/// is answered "ok\n". A request whose sender has reset the connection (a later start that gave
/// up) is dropped.
boost::asio::awaitable<void> link_listener(boost::asio::ip::tcp::acceptor listener, std::string token,
                                           UnboundedSender<ShellCommand> shell, RepaintHandle repaint);

/// The running link listener and what its instance file says.
struct LinkListener {
  Task task;
  InstanceFile file;
};

/// The first instance's set-up: binds a listener on 127.0.0.1 (port chosen by the system), draws a
/// token, writes the instance file and starts link_listener() on `ex`. Fails with "Could not
/// listen for links from the browser" and the cause; nothing is left listening then.
Result<LinkListener> start_link_listener(const boost::asio::any_io_executor& ex, UnboundedSender<ShellCommand> shell,
                                         RepaintHandle repaint);

}  // namespace instance
}  // namespace vardune::gui
