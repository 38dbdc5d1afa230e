// What the link page says when linking fails. The HTTP client's own errors are written for a
// log ("builder error: Port number was not ...", "error sending request for url (...): ..."):
// on the page they become a sentence about the address the user typed, or about the server
// that does not answer, with the next step where there is one.
#pragma once

#include <string>

#include "base/error.h"

namespace vardune::gui {

/// The page's text for a failed key link, invite link or browser login:
/// - an address that cannot be made into a request: "The server URL is not a valid address:
///   {what is wrong}" ("Could not prepare the request to the server: {reason}" for any other
///   request that cannot be made);
/// - no answer within the client's bounds: "The server at {host} does not answer ({bound})";
/// - no connection at all (nothing listens there): "Nothing answers at {host}:{port}" with the
///   port the URL names or its scheme's, and the step "Check the port in the server URL, and that
///   the server is running";
/// - any other failure to reach the server: "Could not reach the server at {host}: {causes}";
/// - an answer that broke off: "The server at {host} broke off its answer: {causes}";
/// - anything else (the server's own refusal, the settings file): the error as the console
///   prints it.
/// The error's next step, when it has one, follows on a line of its own (with_next_step).
std::string link_failure_text(const Error& error);

}  // namespace vardune::gui
