/*
 * Runs the device login against the relay server and picks the name the device is shown under.
 * device_login checks the server URL, confirms the server answers /info, asks for a one-time code
 * and sends an Approve event. It then polls once per interval until the code is authorized or
 * refused, or the stop signal fires. An authorized token is confirmed through /whoami by a client
 * carrying it, written to the config, and only then announced with Linked.
 */
#include "auth/device_login.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/api.h"
#include "base/sleep.h"
#include "base/unicode.h"
#include "config/config.h"
#include "platform/files.h"
#include "platform/terminal.h"

namespace vardune::auth {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

/// Waits `interval`; true when the stop signal came first (or this wait was cancelled).
asio::awaitable<bool> wait_or_stop(std::chrono::milliseconds interval, signals::StopSignal stop) {
  // The two waits race; whichever finishes first cancels the other, and index 1 of the resulting
  // variant means the stop finished first.
  auto outcome = co_await (sleep_for(interval) || signals::stopped(std::move(stop)));
  // A sleep that reports false is taken as cancelled and counted as a stop.
  co_return outcome.index() == 1 || !std::get<0>(outcome);
}

}  // namespace

std::string client_name_from(const std::optional<std::string>& hostname, const std::optional<std::string>& computername,
                             const std::optional<std::string>& hostname_file) {
  std::optional<std::string> chosen;
  // The first source that is set and valid UTF-8 decides; an invalid one is skipped. An empty one
  // still decides, so HOSTNAME set to "" gives "vardune CLI" even when COMPUTERNAME is set.
  if (hostname && unicode::is_valid_utf8(*hostname)) {
    chosen = *hostname;
  } else if (computername && unicode::is_valid_utf8(*computername)) {
    chosen = *computername;
  } else if (hostname_file && unicode::is_valid_utf8(*hostname_file)) {
    chosen = std::string(unicode::trim(*hostname_file));
  }
  if (!chosen || chosen->empty()) return "vardune CLI";
  return *chosen;
}

std::string client_name() {
  std::optional<std::string> file;
  if (auto text = platform::read_file("/etc/hostname")) file = std::move(*text);
  return client_name_from(platform::env("HOSTNAME"), platform::env("COMPUTERNAME"), file);
}

asio::awaitable<Status> device_login(std::string server, bool accept_invalid_certs, UnboundedSender<LoginEvent> events,
                                     signals::StopSignal stop, std::chrono::milliseconds poll_interval) {
  Result<std::string> checked = config::server_url(server);
  if (!checked) co_return std::move(checked).error();
  const std::string url = std::move(*checked);
  Result<api::ApiClient> client = api::ApiClient::create(url, std::nullopt, accept_invalid_certs);
  if (!client) co_return std::move(client).error();
  // /info is asked first, so a server that cannot be reached or read fails before any login code
  // is created.
  Result<api::ServerInfo> info = co_await api::server_info(*client);
  if (!info) co_return std::move(info).error();

  Result<api::DeviceRequest> request = co_await api::device_create(*client, client_name());
  if (!request) co_return std::move(request).error();
  events.send(LoginEvent{LoginEvent::Approve{request->code, request->handoffUrl}});

  std::string token;
  for (;;) {
    // The wait comes before every poll, the first one included; a stop here ends the login
    // successfully with nothing saved.
    if (co_await wait_or_stop(poll_interval, stop)) co_return Status{};
    Result<api::DevicePoll> poll = co_await api::device_poll(*client, request->pollToken);
    if (!poll) co_return std::move(poll).error();
    if (poll->status == "pending") continue;
    if (poll->status != "authorized") co_return Error("The code expired or was denied. Run `vardune login` again");
    if (!poll->token) co_return Error("Approved but no token was returned");
    token = std::move(*poll->token);
    break;
  }

  Result<api::ApiClient> linked = api::ApiClient::create(url, token, accept_invalid_certs);
  if (!linked) co_return std::move(linked).error();
  // The new token is tried on /whoami before it is stored, so a token the server will not accept
  // never reaches the config.
  Result<api::Me> me = co_await api::whoami(*linked);
  if (!me) co_return std::move(me).error();

  Result<config::Config> saved = config::update([&](config::Config& settings) -> Result<bool> {
    settings.server_url = url;
    settings.device_token = token;
    return true;
  });
  if (!saved) co_return std::move(saved).error();
  events.send(LoginEvent{LoginEvent::Linked{url, std::move(*info)}});
  co_return Status{};
}

}  // namespace vardune::auth
