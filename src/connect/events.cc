/*
 * Turns a PortInUse record into an Error and back, and prints connect events and records in a
 * debug form. The port rides as the value of an error code in a private category, while the bind
 * address is read back out of the error's innermost message by stripping the same prefix that
 * message() wrote. Printing an event visits its variant with one overload per alternative.
 */
#include "connect/events.h"

#include <string_view>
#include <system_error>

namespace vardune::connect {
namespace {

// Carries a port-in-use error's port as the error code's value, so that the record can be read
// back from an Error without a payload slot of its own.
class PortInUseCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "vardune.port_in_use"; }
  std::string message(int port) const override { return "Port " + std::to_string(port) + " is already in use"; }
};

// A function-local static gives one category object for the whole program; from() compares
// categories, and std::error_category compares by identity, so both sides must get this same
// object.
const std::error_category& port_in_use_category() {
  static const PortInUseCategory category;
  return category;
}

// Shared by message() and from() so that the text written and the prefix parsed back never drift
// apart.
constexpr std::string_view kOn = " is already in use on ";

}  // namespace

std::string PortInUse::message() const { return "Port " + std::to_string(port) + std::string(kOn) + bind; }

Error PortInUse::to_error() const {
  return Error::from_code(std::error_code(port, port_in_use_category()), message());
}

std::optional<PortInUse> PortInUse::from(const Error& error) {
  // An error of any other category is not a port-in-use record, even if its text looks like one.
  if (error.code().category() != port_in_use_category()) return std::nullopt;
  // The code's value was set from a 16-bit port in to_error(), so narrowing it back loses nothing.
  PortInUse record{static_cast<std::uint16_t>(error.code().value()), {}};
  // The innermost sentence is ours, whatever context was put around it.
  const std::string& own = error.chain().back();
  const std::string prefix = "Port " + std::to_string(record.port) + std::string(kOn);
  // When the prefix does not match, the record keeps its port and an empty bind.
  if (own.starts_with(prefix)) record.bind = own.substr(prefix.size());
  return record;
}

std::ostream& operator<<(std::ostream& out, const PortInUse& value) {
  return out << "PortInUse { port: " << value.port << ", bind: \"" << value.bind << "\" }";
}

std::ostream& operator<<(std::ostream& out, const ConnectEvent& event) {
  struct Print {
    std::ostream& out;
    void operator()(const ConnectEvent::Connecting&) const { out << "Connecting"; }
    void operator()(const ConnectEvent::Forwarding& e) const {
      out << "Forwarding { local: \"" << e.local << "\", port: " << e.port << ", remote: \"" << e.remote
          << "\", online: " << (e.online ? "true" : "false") << " }";
    }
    void operator()(const ConnectEvent::Reconnecting& e) const {
      out << "Reconnecting { error: ";
      if (e.error) {
        out << '"' << *e.error << '"';
      } else {
        out << "none";
      }
      out << ", retry_secs: " << e.retry_secs << " }";
    }
    void operator()(const ConnectEvent::Reconnected&) const { out << "Reconnected"; }
    void operator()(const ConnectEvent::Stopped&) const { out << "Stopped"; }
    void operator()(const ConnectEvent::Disconnected& e) const {
      out << "Disconnected { reason: \"" << e.reason << "\" }";
    }
  };
  std::visit(Print{out}, event.value);
  return out;
}

}  // namespace vardune::connect
