/*
 * Implements login and logout. run_login loads the configuration and picks one of three ways: an
 * API key, an invite link, or approval in a browser. The browser way runs auth::device_login while
 * a spawned print_link_events coroutine turns its events into console lines. That printer drives a
 * Spinner through the LinkPrinterIo hooks. The command's status is returned only after the printer
 * finishes. Spinner draws on standard error from its own thread and erases its line when
 * destroyed.
 */
#include "cli/login.h"

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/style.h"
#include "base/task.h"
#include "cli/prompt.h"
#include "config/config.h"
#include "platform/browser.h"
#include "platform/terminal.h"
#include "signals/ctrl_c.h"

namespace vardune::cli {

namespace asio = boost::asio;

namespace {

using style::Color;
using style::Style;

// Writes the text to standard output as given, with no newline added.
void print(const std::string& text) {
  platform::write_std(platform::StdStream::kOut, text);
}

/// The console spinner: a line on standard error, redrawn every 100 ms by a thread of its own,
/// and nothing at all when standard error is not a terminal.
class Spinner {
 public:
  // The thread starts only for a terminal; otherwise thread_ stays unjoinable and the destructor
  // neither joins nor erases anything.
  explicit Spinner(std::string message) : message_(std::move(message)) {
    if (!platform::is_terminal(platform::StdStream::kErr)) return;
    thread_ = std::thread([this] { spin(); });
  }
  // done_ is set under the lock so spin's wait sees it, and notify wakes the thread at once
  // instead of after its 100 ms wait. Joining before the erase keeps a late frame from being drawn
  // after the line is cleared.
  ~Spinner() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
      platform::write_std(platform::StdStream::kErr, "\r\x1b[2K");
    }
  }

 private:
  void spin() {
    static constexpr std::string_view kFrames[] = {"⠁", "⠁", "⠉", "⠙", "⠚", "⠒", "⠂", "⠂", "⠒", "⠲",
                                                   "⠴", "⠤", "⠄", "⠄", "⠤", "⠠", "⠠", "⠤", "⠦", "⠖",
                                                   "⠒", "⠐", "⠐", "⠒", "⠓", "⠋", "⠉", "⠈", "⠈"};
    const bool colors = style::colors_enabled();
    std::unique_lock lock(mu_);
    // frame wraps modulo the frame count, so after the last of the 29 frames the index returns to
    // 0.
    for (std::size_t frame = 0; !done_; frame = (frame + 1) % std::size(kFrames)) {
      const std::string line =
          "\r\x1b[2K" + style::paint(kFrames[frame], Style{.color = Color::kGreen}, colors) + " " + message_;
      platform::write_std(platform::StdStream::kErr, line);
      // The wait releases the lock while sleeping and returns as soon as done_ is set, so the loop
      // checks done_ again before drawing.
      wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; });
    }
  }

  std::string message_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// The key way; run_login calls it only when login.token is present.
asio::awaitable<Status> login_with_key(const config::Config& settings, const command::Commands::Login& login) {
  std::optional<std::string> server = login.server;
  if (!server) {
    // configured can succeed and still hold no server, which the next check turns into the error
    // asking for --server.
    auto configured = config::server_to_contact(settings);
    if (!configured) co_return std::move(configured).error();
    server = std::move(*configured);
  }
  if (!server) co_return Error("Pass --server <url> along with the key");
  Result<auth::LinkResult> linked = co_await auth::link_with_key(*server, *login.token, settings.accept_invalid_certs);
  if (!linked) co_return std::move(linked).error();
  print(linked_lines(*linked));
  co_return Status{};
}

asio::awaitable<Status> login_with_invite(const config::Config& settings, const std::string& link) {
  std::optional<auth::InviteLink> invite = auth::parse_invite_link(link);
  if (!invite) {
    co_return Error("That is not an invite link. Run `vardune login` without arguments to link with your account");
  }
  Result<auth::LinkResult> linked = co_await auth::link_with_invite(std::move(*invite), settings.accept_invalid_certs);
  if (!linked) co_return std::move(linked).error();
  print(linked_lines(*linked));
  co_return Status{};
}

asio::awaitable<Status> login_in_browser(const config::Config& settings, std::optional<std::string> given) {
  // A server named on the command line is the user's answer already.
  Result<std::string> server = given ? std::move(*given) : std::string();
  if (!given) server = co_await choose_server_url(settings.server_url);
  if (!server) co_return std::move(server).error();

  auto channel = unbounded_channel<auth::LoginEvent>();
  const auto executor = co_await asio::this_coro::executor;
  signals::StopSignal stop = signals::stop_on_ctrl_c(executor);
  // The printer is spawned before the login starts, so it receives events as they are sent.
  Task printer = spawn(executor, print_link_events(std::move(channel.second), process_link_printer_io()));
  Status result = co_await auth::device_login(std::move(*server), settings.accept_invalid_certs,
                                              std::move(channel.first), std::move(stop));
  // Every line of the printer is out before the command's own result is reported.
  co_await printer.join();
  co_return result;
}

}  // namespace

std::string linked_lines(const auth::LinkResult& result) {
  return style::mark_ok() + " Linked to " + style::paint(style::escape_control(result.info.name), Style{.color = Color::kCyan, .bold = true}) +
         " as " + style::cyan(style::escape_control(auth::account_label(result.me))) + "\n" + "  Tunnels will be created under " +
         style::cyan(style::escape_control(result.info.baseDomain)) + "\n";
}

asio::awaitable<Status> run_login(command::Commands::Login login) {
  Result<config::Config> settings = config::load();
  if (!settings) co_return std::move(settings).error();
  if (login.token) co_return co_await login_with_key(*settings, login);
  if (login.link) co_return co_await login_with_invite(*settings, *login.link);
  co_return co_await login_in_browser(*settings, std::move(login.server));
}

asio::awaitable<Status> run_logout() { co_return auth::logout(); }

LinkPrinterIo process_link_printer_io() {
  // The shared slot lets both hook copies reach the same Spinner. Starting again replaces, and so
  // destroys, the previous one, and reset destroys it, which erases its line.
  auto spinner = std::make_shared<std::unique_ptr<Spinner>>();
  return LinkPrinterIo{
      .print = &print,
      .open_browser = [](const std::string& url) { return platform::open_browser(url); },
      .start_spinner = [spinner](const std::string& message) { *spinner = std::make_unique<Spinner>(message); },
      .stop_spinner = [spinner] { spinner->reset(); },
  };
}

asio::awaitable<void> print_link_events(Receiver<auth::LoginEvent> events, LinkPrinterIo io) {
  // spinning records whether start_spinner was called. A second Approve event does not start
  // another spinner, and stop_spinner is called only after a start.
  bool spinning = false;
  auto stop_spinner = [&] {
    if (spinning && io.stop_spinner) io.stop_spinner();
    spinning = false;
  };
  while (std::optional<auth::LoginEvent> event = co_await events.recv()) {
    if (auto* approve = std::get_if<auth::LoginEvent::Approve>(&event->value)) {
      // The address and the code come from the server: shown with control characters visible.
      io.print("\n");
      io.print("  Approve this device at " +
               style::paint(style::escape_control(approve->url), Style{.color = Color::kCyan, .bold = true, .underline = true}) +
               "\n");
      io.print("  Code: " + style::paint(style::escape_control(approve->code), Style{.color = Color::kGreen, .bold = true}) + "\n");
      if (io.open_browser(approve->url)) io.print("  " + style::dim("Opened in your browser.") + "\n");
      io.print("\n");
      if (!spinning && io.start_spinner) io.start_spinner("Waiting for approval...");
      spinning = true;
    } else {
      // Any event that is not Approve is taken as Linked; std::get would throw bad_variant_access
      // for any other alternative.
      const auto& linked = std::get<auth::LoginEvent::Linked>(event->value);
      // The spinner is stopped first so its line is erased before the linked lines are printed.
      stop_spinner();
      io.print(style::mark_ok() + " This device is linked to " +
               style::paint(linked.server, Style{.color = Color::kCyan, .bold = true}) + " (" +
               style::escape_control(linked.info.name) + " " + style::escape_control(linked.info.version) + ")\n");
      io.print("  Tunnels will be created under " + style::cyan(style::escape_control(linked.info.baseDomain)) + "\n");
    }
  }
  // Stops a spinner still running when the channel ends without a Linked event.
  stop_spinner();
}

}  // namespace vardune::cli
