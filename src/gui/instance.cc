#include "gui/instance.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>
#include <tuple>

#include "base/as_tuple.h"
#include "base/decimal.h"
#include "base/runtime.h"
#include "base/sleep.h"
#include "base/unicode.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/socket_owner.h"
#include "serve/listener.h"

namespace vardune::gui {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kFileName = "gui.instance";
constexpr std::string_view kLockFileName = "gui.lock";
constexpr std::string_view kAccepted = "ok\n";

/// Reads up to and including the first line feed, or to the end of the stream. Nothing on a read
/// error or once the line would pass `limit` bytes.
asio::awaitable<std::optional<std::string>> read_line(tcp::socket& socket, std::size_t limit) {
  std::string line;
  std::array<char, instance::kMaxRequestLine> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
    if (ec == asio::error::eof) co_return line;
    if (ec) co_return std::nullopt;
    std::string_view chunk(buf.data(), n);
    const auto feed = chunk.find('\n');
    if (feed != std::string_view::npos) chunk = chunk.substr(0, feed + 1);
    if (line.size() + chunk.size() > limit) co_return std::nullopt;
    line += chunk;
    if (feed != std::string_view::npos) co_return line;
  }
}

/// read_line() under one deadline for the whole line.
asio::awaitable<std::optional<std::string>> read_line_within(tcp::socket& socket, std::size_t limit,
                                                             std::chrono::milliseconds deadline) {
  asio::steady_timer timer(socket.get_executor(), deadline);
  auto outcome = co_await (read_line(socket, limit) || timer.async_wait(kTuple));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

/// Same length and same bytes, in a time that does not depend on where they differ.
bool same_token(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The first bytes of the reply, up to a line feed: what a running instance answers, or how it
// ended the connection without a byte.
struct Reply {
  enum class End { kLine, kClosed, kSilent } end = End::kSilent;
  std::string line;
};

bool is_closed_by_peer(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted;
}

asio::awaitable<Reply> read_reply(tcp::socket& socket) {
  Reply reply;
  std::array<char, 512> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
    reply.line.append(buf.data(), n);
    if (const auto feed = reply.line.find('\n'); feed != std::string::npos) {
      reply.line.resize(feed + 1);
      reply.end = Reply::End::kLine;
      co_return reply;
    }
    // Our own listener answers three bytes; a longer reply comes from some other program.
    if (reply.line.size() > instance::kMaxRequestLine) co_return Reply{};
    if (ec) {
      if (!is_closed_by_peer(ec)) co_return Reply{};
      reply.end = reply.line.empty() ? Reply::End::kClosed : Reply::End::kLine;
      co_return reply;
    }
  }
}

// Connects, sends the request and reads the reply, with no limit of its own: exchange() puts one
// deadline over all of it.
asio::awaitable<instance::HandOver> talk(tcp::socket& socket, std::uint16_t port, std::string request) {
  using instance::HandOver;
  auto [connect_ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, kTuple);
  if (connect_ec) co_return HandOver::kNoInstance;
  // The request carries the token and maybe an invite's secret: a stale file may name a port that
  // another user's program holds now.
  boost::system::error_code ec;
  const auto own_end = socket.local_endpoint(ec);
  if (ec || !platform::loopback_peer_is_same_user(own_end.port(), port)) co_return HandOver::kNoInstance;
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  // A listener that refuses a request stops reading it and closes: a long request then meets the
  // closed connection while it is still being written.
  if (write_ec && !is_closed_by_peer(write_ec)) co_return HandOver::kNoInstance;
  const Reply reply = co_await read_reply(socket);
  switch (reply.end) {
    case Reply::End::kSilent:
      co_return HandOver::kNoInstance;
    case Reply::End::kClosed:
      co_return HandOver::kRefused;
    case Reply::End::kLine:
      break;
  }
  if (unicode::is_valid_utf8(reply.line) && unicode::trim(reply.line) == "ok") co_return HandOver::kAccepted;
  co_return HandOver::kNoInstance;
}

// One deadline for the connection, the request and the reply together: a peer that trickles a
// byte now and then must not hold the later start past it.
asio::awaitable<instance::HandOver> exchange(std::uint16_t port, std::string request, instance::Clock::time_point deadline) {
  const auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  asio::steady_timer timer(ex, deadline);
  auto outcome = co_await (talk(socket, port, std::move(request)) || timer.async_wait(kTuple));
  if (outcome.index() == 0) co_return std::get<0>(outcome);
  // Given up: the connection is reset, not closed, so that a desktop that reads the request only
  // now (it was stopped, or swapping) sees that nobody waits for the answer and drops it.
  boost::system::error_code ignored;
  socket.set_option(tcp::socket::linger(true, 0), ignored);
  socket.close(ignored);
  co_return instance::HandOver::kNoInstance;
}

std::optional<instance::InstanceFile> read_instance_file() {
  auto path = instance_path();
  if (!path) return std::nullopt;
  auto text = platform::read_file(*path);
  if (!text) return std::nullopt;
  return instance::parse_instance_file(*text);
}

Result<std::filesystem::path> settings_file(std::string_view name) {
  auto dir = platform::settings_dir();
  if (!dir) return std::move(dir).error();
  if (auto made = platform::create_private_dir(*dir); !made) return std::move(made).error();
  return *dir / name;
}

}  // namespace

Result<std::filesystem::path> instance_path() { return settings_file(kFileName); }

Result<std::filesystem::path> lock_path() { return settings_file(kLockFileName); }

namespace instance {

Result<std::string> random_token() {
  static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  // 252 is the largest multiple of 36 a byte holds: dropping 252..255 keeps every character
  // equally likely.
  static constexpr unsigned kUnbiased = 252;
  std::string token;
  while (token.size() < 32) {
    std::array<unsigned char, 48> bytes;
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      return Error("Could not draw a random token from the system");
    }
    for (unsigned char b : bytes) {
      if (b < kUnbiased && token.size() < 32) token.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return token;
}

std::string format_instance_file(std::uint16_t port, std::string_view token) {
  std::string text = std::to_string(port);
  text += '\n';
  text += token;
  text += '\n';
  return text;
}

std::optional<InstanceFile> parse_instance_file(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  auto next_line = [&text]() -> std::optional<std::string_view> {
    if (text.empty()) return std::nullopt;
    const auto feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  const auto port_line = next_line();
  const auto token_line = next_line();
  if (!port_line || !token_line) return std::nullopt;
  const auto port = parse_decimal(*port_line, 65535);
  if (!port) return std::nullopt;
  return InstanceFile{static_cast<std::uint16_t>(*port), std::string(*token_line)};
}

Status write_instance_file(std::uint16_t port, std::string_view token) {
  auto path = instance_path();
  if (!path) return std::move(path).error();
  // Written to a fresh file and renamed into place: whatever sits at the path, a symbolic link
  // included, is replaced rather than followed.
  return platform::write_private_file(*path, format_instance_file(port, token));
}

void remove_instance_file(const InstanceFile& own) {
  auto dir = platform::settings_dir();
  if (!dir) return;
  const std::filesystem::path path = *dir / kFileName;
  // Only this desktop's own file: one that names another listener belongs to a desktop that
  // runs beside this one (a build that took no lock), and its later starts need it.
  auto text = platform::read_file(path);
  if (!text || parse_instance_file(*text) != own) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::optional<ShellCommand::Activate> read_request(std::string_view line, std::string_view token) {
  if (!unicode::is_valid_utf8(line)) return std::nullopt;
  line = unicode::trim_end(line);
  const auto blank = line.find(' ');
  const std::string_view given = line.substr(0, blank);
  const std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  if (!same_token(given, token)) return std::nullopt;
  const std::string_view link = unicode::trim(rest);
  if (link.empty()) return ShellCommand::Activate{};
  return ShellCommand::Activate{std::string(link)};
}

HandOver hand_over(const std::optional<std::string>& link, Clock::time_point deadline) {
  const auto file = read_instance_file();
  if (!file) return HandOver::kNoInstance;
  return hand_over_to(file->port, file->token, link, deadline);
}

HandOver hand_over_to(std::uint16_t port, std::string_view token, const std::optional<std::string>& link,
                      Clock::time_point deadline) {
  std::string request(token);
  request += ' ';
  request += link.value_or("");
  request += '\n';
  // A private context: the client runs before the program's runtime serves anything, and nothing
  // of the attempt outlives it.
  asio::io_context io;
  HandOver outcome = HandOver::kNoInstance;
  asio::co_spawn(io, exchange(port, std::move(request), deadline),
                 [&outcome](std::exception_ptr failure, HandOver answer) {
                   if (!failure) outcome = answer;
                 });
  io.run();
  return outcome;
}

HandOver hand_over_to(std::uint16_t port, std::string_view token, const std::optional<std::string>& link) {
  return hand_over_to(port, token, link, Clock::now() + kExchangeTimeout);
}

namespace {

// Whether the desktop that closed a hand-over's connection without a word is ending rather than
// refusing the link: the system resets the connections that a listener had not taken yet when it
// closes, and a desktop that quits removes its file first, while one that crashed or was killed
// has let go of its lock by then. Only a desktop that is still there refused.
bool desktop_is_going(const std::filesystem::path& lock, const InstanceFile& refused_by) {
  auto taken = platform::InstanceLock::try_take(lock);  // taken again at once by the caller's next look
  if (!taken || taken->has_value()) return true;
  return read_instance_file() != refused_by;
}

}  // namespace

Result<Claim> claim_desktop(const std::optional<std::string>& link) {
  constexpr const char* kFailed = "Could not check for a running vardune desktop";
  auto path = lock_path();
  if (!path) return std::move(path).error().context(kFailed);
  const Clock::time_point deadline = Clock::now() + kExchangeTimeout;
  for (;;) {
    // The lock first: two starts at once then cannot both find no desktop and both become one.
    auto lock = platform::InstanceLock::try_take(*path);
    if (!lock) return Error(kFailed, std::move(lock).error().context(quoted_for_message(path->string())));
    // With the lock held, a desktop that the file names can only be one that takes no lock (an
    // earlier build): it keeps the link as it always did.
    const auto file = read_instance_file();
    switch (file ? hand_over_to(file->port, file->token, link, deadline) : HandOver::kNoInstance) {
      case HandOver::kAccepted:
        return Claim{Claim::Outcome::kHandedOver, std::nullopt, std::nullopt};
      case HandOver::kRefused:
        if (*lock || !desktop_is_going(*path, *file)) {
          return Claim{Claim::Outcome::kRefused, std::nullopt, std::nullopt};
        }
        break;
      case HandOver::kNoInstance:
        break;
    }
    if (*lock) return Claim{Claim::Outcome::kDesktop, std::move(*lock), std::nullopt};
    // The holder may be starting (no file yet, or the last desktop's file), or gone a moment ago.
    const auto now = Clock::now();
    if (now >= deadline) return Claim{Claim::Outcome::kNoAnswer, std::nullopt, platform::InstanceLock::holder(*path)};
    std::this_thread::sleep_for(std::min<Clock::duration>(kRetryPause, deadline - now));
  }
}

Error no_answer_error(std::optional<std::uint32_t> holder) {
  if (!holder) {
    return Error("A vardune desktop is running but does not answer")
        .with_hint("Try again once it answers, or end it and start vardune again");
  }
  return Error("A vardune desktop (process " + std::to_string(*holder) + ") is running but does not answer")
      .with_hint("Try again once it answers, or end it with `" + platform::end_process_command(*holder) + "`");
}

Error refused_error() { return Error("The vardune desktop that is already running refused the link"); }

Error with_link_not_handed_over(Error error, const std::optional<std::string>& link) {
  if (!link) return error;
  std::string hint = error.hint();
  if (!hint.empty()) hint += ". ";
  hint += "The link was not handed over: " + quoted_for_message(*link);
  return std::move(error).with_hint(std::move(hint));
}

namespace {

// The connections a listener waits on for their request, the oldest first. A listener's tasks
// run one at a time (one serial executor), so they share it without a lock.
using Waiting = std::deque<std::shared_ptr<tcp::socket>>;

void forget(Waiting& waiting, const std::shared_ptr<tcp::socket>& socket) {
  for (auto it = waiting.begin(); it != waiting.end(); ++it) {
    if (*it == socket) {
      waiting.erase(it);
      return;
    }
  }
}

// Whether the sender of a request still waits for the answer. A later start that gives up resets
// its connection: a desktop that reads the request only afterwards (it was stopped, or swapping)
// must not act on a link whose sender has already said that it was not handed over. A sender
// that ended its request with the end of its stream, not a line feed, still reads the answer;
// after a line feed the end of the stream is a sender gone too (one ended without a word, or a
// reset that the system delivered as a clean end, as wine does).
bool sender_waits(tcp::socket& socket, bool line_fed) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  std::array<char, 512> buf;
  // Whatever came after the request line is ignored, up to what comes after it.
  for (std::size_t skipped = 0; skipped <= kMaxRequestLine;) {
    skipped += socket.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec == asio::error::eof && !line_fed) break;
    if (ec) return false;
  }
  socket.non_blocking(false, ec);
  return true;
}

asio::awaitable<void> serve_request(std::shared_ptr<tcp::socket> socket, std::shared_ptr<Waiting> waiting,
                                    std::string token, UnboundedSender<ShellCommand> shell, RepaintHandle repaint) {
  const auto line = co_await read_line_within(*socket, kMaxRequestLine, kRequestTimeout);
  forget(*waiting, socket);
  if (!line) co_return;
  auto activate = read_request(*line, token);
  const bool line_fed = !line->empty() && line->back() == '\n';
  if (!activate || !sender_waits(*socket, line_fed)) co_return;
  shell.send(ShellCommand{std::move(*activate)});
  notify_repaint(repaint);
  co_await asio::async_write(*socket, asio::buffer(kAccepted), kTuple);
}

}  // namespace

asio::awaitable<void> link_listener(tcp::acceptor listener, std::string token, UnboundedSender<ShellCommand> shell,
                                    RepaintHandle repaint) {
  const auto ex = co_await asio::this_coro::executor;
  auto waiting = std::make_shared<Waiting>();
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(listener.get_executor());
    auto [accept_ec] = co_await listener.async_accept(*socket, kTuple);
    if (accept_ec == asio::error::operation_aborted || !listener.is_open()) co_return;
    if (accept_ec) {
      co_await sleep_for(kAcceptRetryPause);
      continue;
    }
    // Each connection on its own under its own deadline: connections that stay silent (any local
    // program can open them) must not hold up a later start's hand-over. Past the cap the one
    // that has waited longest goes, so that a flood of them neither exhausts the descriptors nor
    // keeps out the next request.
    if (waiting->size() >= kMaxWaiting) {
      boost::system::error_code ignored;
      waiting->front()->close(ignored);
      waiting->pop_front();
    }
    waiting->push_back(socket);
    (void)spawn(ex, serve_request(std::move(socket), waiting, token, shell, repaint));
  }
}

Result<LinkListener> start_link_listener(const asio::any_io_executor& ex, UnboundedSender<ShellCommand> shell,
                                         RepaintHandle repaint) {
  constexpr const char* kFailed = "Could not listen for links from the browser";
  auto listener = serve::bind_loopback(ex);
  if (!listener) return std::move(listener).error().context(kFailed);
  auto token = random_token();
  if (!token) return std::move(token).error().context(kFailed);
  if (auto written = write_instance_file(listener->port, *token); !written) {
    return std::move(written).error().context(kFailed);
  }
  InstanceFile file{listener->port, *token};
  // The listener and its connections share one serial executor (see Waiting).
  Task task = spawn(serial_executor(ex), link_listener(std::move(listener->acceptor), std::move(*token),
                                                       std::move(shell), std::move(repaint)));
  return LinkListener{std::move(task), std::move(file)};
}

}  // namespace instance
}  // namespace vardune::gui
