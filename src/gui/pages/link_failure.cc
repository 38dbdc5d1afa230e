#include "gui/pages/link_failure.h"

#include <string_view>
#include <vector>

#include "format/format.h"
#include "gui/error_text.h"

namespace vardune::gui {

namespace {

constexpr std::string_view kBuilder = "builder error";
constexpr std::string_view kSending = "error sending request for url (";
constexpr std::string_view kReading = "error reading a body from connection for url (";
// The HTTP client's reason when no connection could be made at all: nothing listens on the port
// (refused), or no way leads to the host. Its own words for it are the system's error text.
constexpr std::string_view kNoConnection = "Failed to connect to ";

// The URL parser's reasons that a typed server URL can meet, said of the address.
struct AddressProblem {
  std::string_view reason;
  std::string_view said;
};
constexpr AddressProblem kAddressProblems[] = {
    {"Port number was not a decimal number between 0 and 65535", "its port must be a number up to 65535"},
    {"No host part in the URL", "it names no host"},
    {"Bad hostname", "its host name holds a blank or a character that host names cannot have"},
    {"Bad IPv6 address", "its IPv6 address is not valid"},
    {"Bad path", "its path holds a blank or a control character"},
    {"Unsupported number of slashes following scheme", "it has too many slashes after the scheme"},
};

// The causes after the outermost sentence, joined as the console joins them.
std::string causes(const Error& error) {
  std::string out;
  const std::vector<std::string>& chain = error.chain();
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (!out.empty()) out += ": ";
    out += chain[i];
  }
  return out;
}

// The host of the request that `sentence` (one of the client's two sentences) names; the URL
// is what stands between `prefix` and the closing parenthesis.
std::string host_in(std::string_view sentence, std::string_view prefix) {
  std::string_view url = sentence.substr(prefix.size());
  if (url.ends_with(')')) url.remove_suffix(1);
  return format::display_host(url);
}

// The host and port of the request's URL, with the scheme's own port where the URL names none:
// the port is most often what is wrong when nothing answers.
std::string host_and_port_in(std::string_view sentence, std::string_view prefix) {
  std::string_view url = sentence.substr(prefix.size());
  if (url.ends_with(')')) url.remove_suffix(1);
  std::string host = format::display_host(url);
  const auto bracket = host.rfind(']');
  const auto colon = host.rfind(':');
  const bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (!has_port) host += url.starts_with("https:") ? ":443" : ":80";
  return host;
}

std::string address_text(const Error& error) {
  const std::string reason = causes(error);
  for (const auto& problem : kAddressProblems) {
    if (reason == problem.reason) return "The server URL is not a valid address: " + std::string(problem.said);
  }
  // Not about the address (a key that cannot go into a header), or a reason not listed above.
  return "Could not prepare the request to the server: " + reason;
}

std::string transport_text(const Error& error) {
  const std::string& sentence = error.message();
  if (sentence.starts_with(kReading)) {
    return "The server at " + host_in(sentence, kReading) + " broke off its answer: " + causes(error);
  }
  const std::string host = host_in(sentence, kSending);
  // The client's own bounds ran out: the address leads somewhere that stays silent.
  const std::string& reason = error.chain().size() > 1 ? error.chain()[1] : std::string();
  if (reason.starts_with("no complete answer within") || reason.starts_with("could not connect within")) {
    return "The server at " + host + " does not answer (" + reason + ")";
  }
  if (reason.starts_with(kNoConnection)) {
    return with_next_step("Nothing answers at " + host_and_port_in(sentence, kSending),
                          "Check the port in the server URL, and that the server is running");
  }
  // The one hint of a failed send says that the server answered TLS in plain text: the TLS
  // library's words for that ("wrong version number") tell the user nothing.
  if (!error.hint().empty()) return "The server at " + host + " did not answer over https";
  return "Could not reach the server at " + host + ": " + causes(error);
}

}  // namespace

std::string link_failure_text(const Error& error) {
  const std::string& sentence = error.message();
  std::string text;
  if (sentence == kBuilder && error.chain().size() > 1) {
    text = address_text(error);
  } else if (sentence.starts_with(kSending) || sentence.starts_with(kReading)) {
    text = transport_text(error);
  } else {
    text = error.to_string();
  }
  return with_next_step(std::move(text), error.hint());
}

}  // namespace vardune::gui
