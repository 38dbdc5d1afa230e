// The browser device login: the server hands out a one-time code and an approval page, the user
// approves the device there, and the login polls until the server hands out the device token,
// which it then confirms and stores. Progress goes to the front-end as LoginEvent values.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "api/records.h"
#include "base/channel.h"
#include "base/result.h"
#include "signals/stop.h"

namespace vardune::auth {

struct LoginEvent {
  /// The login was created: approve it at `url`, where `code` is shown too.
  struct Approve {
    std::string code;
    std::string url;
  };
  /// The token is saved; `server` is the normalised server URL.
  struct Linked {
    std::string server;
    api::ServerInfo info;
  };
  std::variant<Approve, Linked> value;
};

/// How long the login waits after each answer before it polls again.
inline constexpr std::chrono::milliseconds kPollInterval{2000};

/// Runs the whole login with the server as the user gave it; one that config::server_url()
/// refuses fails at once, with nothing sent. Success means linked (a Linked event was sent) or stopped through
/// `stop` while waiting (nothing saved, no Linked). The stop is looked at only between polls; a
/// request in flight is not interrupted. `events` is dropped when the login ends; a receiver
/// that went away is not an error. `poll_interval` exists for tests.
boost::asio::awaitable<Status> device_login(std::string server, bool accept_invalid_certs,
                                            UnboundedSender<LoginEvent> events, signals::StopSignal stop,
                                            std::chrono::milliseconds poll_interval = kPollInterval);

/// The name the server shows for this device: HOSTNAME, else COMPUTERNAME (each as is, when set
/// and valid UTF-8), else /etc/hostname trimmed; "vardune CLI" when the deciding value is empty
/// or there is none.
std::string client_name();

/// The same decision from given sources, for tests.
std::string client_name_from(const std::optional<std::string>& hostname, const std::optional<std::string>& computername,
                             const std::optional<std::string>& hostname_file);

}  // namespace vardune::auth
