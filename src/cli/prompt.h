// The two questions the command line may ask: which server to link with (`login`) and which
// local port to use when the one `connect` wants is taken. Both are drawn on standard error in
// a plain look (no colours) and read keys from the terminal. They block their thread: the
// async form runs on the blocking pool, and the port resolver must be called off the workers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/terminal.h"

namespace vardune::cli {

/// What a prompt talks to: standard output for its status lines, and a console for the
/// question itself. The process's own is `process_prompt_io()`; tests use a pseudo-terminal.
struct PromptIo {
  std::function<void(const std::string&)> print;
  bool stdout_is_terminal = false;
  std::function<Result<std::unique_ptr<platform::Console>>()> open_console;
};

PromptIo process_prompt_io();

/// The server to link with. Without a stored one: a text input "Server URL (e.g. ...)".
/// With one: "Current server: {}" on standard output, then a choice between "Keep current
/// server" (returns it unchanged) and "Enter a new server URL" (a text input). Text inputs
/// refuse an empty answer and return the text as typed. Fails with "IO error: ..." (for example
/// "IO error: not a terminal").
Result<std::string> choose_server_url(const std::optional<std::string>& current, PromptIo& io);
boost::asio::awaitable<Result<std::string>> choose_server_url(std::optional<std::string> current);

/// Called with a local port that could not be bound: prints "! Port {} is already in use", then
/// fails with "Choose another port with --port" when the user named the port or standard output
/// is not a terminal; otherwise asks "Local port to use instead" with the taken port plus one
/// (in 16 bits) as default, until the answer is empty (the default) or a decimal port.
Result<std::uint16_t> ask_port_instead(std::uint16_t taken, bool explicit_port, PromptIo& io);

/// The port-in-use resolver that `connect` hands to the joiner (connect::PortResolver): asks
/// on the process's console each time it is called. It blocks the calling thread while the
/// user types, so call it off the runtime's workers (run_blocking).
using PortInUseHandler = std::function<Result<std::uint16_t>(std::uint16_t)>;
PortInUseHandler ask_other_port(bool explicit_port);

/// A port answer as the number input reads it: decimal digits after an optional "+". The error
/// is the reason shown after "error: ".
Result<std::uint16_t> parse_port_answer(std::string_view text);

}  // namespace vardune::cli
