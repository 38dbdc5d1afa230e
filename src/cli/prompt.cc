/*
 * Draws two kinds of question on a console opened through PromptIo and reads them key by key.
 * read_line gathers one line, text_input repeats it until the answer is not empty, and select
 * moves a highlight over a list until Enter. choose_server_url and ask_port_instead are built on
 * these. Their async and handler forms hold every spinner while they ask and use the process's own
 * console. A failing write or key read ends the question with that error, and Ctrl+C or end of
 * input ends it with an "IO error" result.
 */
#include "cli/prompt.h"

#include "base/style.h"
#include "base/task.h"
#include "base/unicode.h"
#include "cli/spinner.h"
#include "platform/terminal.h"

namespace vardune::cli {

namespace asio = boost::asio;

namespace {

constexpr const char* kServerPrompt = "Server URL";
constexpr const char* kFirstServerPrompt = "Server URL (e.g. https://relay.example.com)";
constexpr const char* kPortPrompt = "Local port to use instead";

// Redraws the current line.
constexpr const char* kClearLine = "\r\x1b[2K";

// Removes one whole UTF-8 character by stepping back over continuation bytes (10xxxxxx) to the
// lead byte and cutting there. For "aé" (61 C3 A9) the cut goes 3→2, since A9 continues a
// character, then 2→1 at the lead byte C3, leaving "a". Empty text stays empty.
void drop_last_char(std::string& text) {
  std::size_t cut = text.size();
  while (cut > 0) {
    --cut;
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) break;
  }
  text.resize(cut);
}

Error interrupted() { return Error("IO error: interrupted"); }
Error closed() { return Error("IO error: end of input"); }

// Reads one line of text with the prompt shown; nothing is checked here.
Result<std::string> read_line(platform::Console& console, const std::string& shown) {
  std::string text;
  if (Status st = console.write(std::string(kClearLine) + shown); !st) return std::move(st).error();
  for (;;) {
    Result<platform::Key> key = console.read_key();
    if (!key) return std::move(key).error();
    switch (key->kind) {
      case platform::Key::kEnter: return text;
      case platform::Key::kInterrupt: return interrupted();
      case platform::Key::kEnd: return closed();
      case platform::Key::kBackspace: drop_last_char(text); break;
      case platform::Key::kChar: unicode::append_utf8(text, key->ch); break;
      // Other keys, such as arrows, change nothing and skip the redraw.
      default: continue;
    }
    // Each edit rewrites prompt and text from column one, so a removed character also disappears
    // from the screen.
    if (Status st = console.write(std::string(kClearLine) + shown + text); !st) return std::move(st).error();
  }
}

// A text input without default that asks again on an empty answer.
Result<std::string> text_input(platform::Console& console, const std::string& prompt) {
  for (;;) {
    Result<std::string> answer = read_line(console, prompt + ": ");
    if (!answer) return answer;
    // An empty answer asks again: the next read_line redraws the bare prompt over it.
    if (answer->empty()) continue;
    // The accepted line is written once more with a newline, so the answer stays on screen and
    // later output starts below it.
    if (Status st = console.write(std::string(kClearLine) + prompt + ": " + *answer + "\n"); !st) {
      return std::move(st).error();
    }
    return answer;
  }
}

// A choice among `items`, the first highlighted; only Enter leaves it.
Result<std::size_t> select(platform::Console& console, const std::string& title, const std::vector<std::string>& items) {
  // Callers pass a non-empty list, because the wrap-around steps below take the modulo of
  // items.size() and subtract one from it.
  std::size_t chosen = 0;
  auto draw = [&](bool again) {
    std::string text;
    // A redraw first moves the cursor up one row per item to the list's first row, then rewrites
    // every row; with three items that is ESC[3A.
    if (again) text += "\x1b[" + std::to_string(items.size()) + "A";
    for (std::size_t i = 0; i < items.size(); ++i) {
      text += kClearLine;
      text += (i == chosen ? "> " : "  ") + items[i] + "\n";
    }
    return console.write(text);
  };
  if (Status st = console.write(title + ":\n"); !st) return std::move(st).error();
  if (Status st = draw(false); !st) return std::move(st).error();
  for (;;) {
    Result<platform::Key> key = console.read_key();
    if (!key) return std::move(key).error();
    switch (key->kind) {
      // The cursor rises over the items plus the title row, and everything below is cleared; for
      // two items that is ESC[3A.
      case platform::Key::kEnter: {
        // The list gives way to one line naming the choice.
        Status st = console.write("\x1b[" + std::to_string(items.size() + 1) + "A\r\x1b[J" + title + ": " +
                                  items[chosen] + "\n");
        if (!st) return std::move(st).error();
        return chosen;
      }
      case platform::Key::kInterrupt: return interrupted();
      case platform::Key::kEnd: return closed();
      // Up from the first item wraps to the last, and Down from the last wraps to the first. The
      // 'k' and 'j' keys do the same.
      case platform::Key::kUp: chosen = chosen == 0 ? items.size() - 1 : chosen - 1; break;
      case platform::Key::kDown: chosen = (chosen + 1) % items.size(); break;
      case platform::Key::kChar:
        if (key->ch == 'k') {
          chosen = chosen == 0 ? items.size() - 1 : chosen - 1;
        } else if (key->ch == 'j') {
          chosen = (chosen + 1) % items.size();
        } else {
          // Other characters neither move the highlight nor redraw.
          continue;
        }
        break;
      default: continue;
    }
    if (Status st = draw(true); !st) return std::move(st).error();
  }
}

}  // namespace

PromptIo process_prompt_io() {
  return PromptIo{
      .print =
          [](const std::string& line) {
            platform::write_std(platform::StdStream::kOut, line);
          },
      .stdout_is_terminal = platform::is_terminal(platform::StdStream::kOut),
      .open_console = [] { return platform::open_prompt_console(); },
  };
}

// Accepts only ASCII digits after one optional '+'. The bound is checked after each digit, so the
// value never grows past 32 bits. "65535" passes, "65536" fails at its last digit and "+80" gives
// 80. "" and "+" fail as bad digits, and leading zeros are accepted ("0080" gives 80).
Result<std::uint16_t> parse_port_answer(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return Error("invalid digit found in string");
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return Error("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

Result<std::string> choose_server_url(const std::optional<std::string>& current, PromptIo& io) {
  // With no stored server there is nothing to keep, so the text input is asked straight away.
  if (!current) {
    Result<std::unique_ptr<platform::Console>> console = io.open_console();
    if (!console) return std::move(console).error();
    return text_input(**console, kFirstServerPrompt);
  }
  io.print("Current server: " + style::cyan(*current) + "\n");
  Result<std::unique_ptr<platform::Console>> console = io.open_console();
  if (!console) return std::move(console).error();
  Result<std::size_t> choice = select(**console, kServerPrompt, {"Keep current server", "Enter a new server URL"});
  if (!choice) return std::move(choice).error();
  // Index 0 is "Keep current server", so the stored URL comes back unchanged.
  if (*choice == 0) return *current;
  return text_input(**console, kServerPrompt);
}

// GCC 12 takes the copy of a short string in std::string's move constructor, inlined here from
// operator+, for one that runs past the string's end; it does not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
Result<std::uint16_t> ask_port_instead(std::uint16_t taken, bool explicit_port, PromptIo& io) {
  io.print(style::mark_warn() + " Port " + style::bold(std::to_string(taken)) + " is already in use\n");
  // It refuses before any console is opened, so a named port or redirected output never waits for
  // keys.
  if (explicit_port || !io.stdout_is_terminal) return Error("Choose another port with --port");
  // The default wraps in 16 bits: a taken port of 65535 offers 0.
  const auto fallback = static_cast<std::uint16_t>(taken + 1);
  Result<std::unique_ptr<platform::Console>> console = io.open_console();
  if (!console) return std::move(console).error();
  platform::Console& c = **console;
  const std::string shown = std::string(kPortPrompt) + " [" + std::to_string(fallback) + "]: ";
  for (;;) {
    Result<std::string> answer = read_line(c, shown);
    if (!answer) return std::move(answer).error();
    // An empty answer takes the default. Anything else must parse; a bad answer prints its reason
    // under the prompt and the question is asked again.
    Result<std::uint16_t> port = answer->empty() ? Result<std::uint16_t>(fallback) : parse_port_answer(*answer);
    if (port) {
      Status st = c.write(std::string(kClearLine) + kPortPrompt + ": " + std::to_string(*port) + "\n");
      if (!st) return std::move(st).error();
      return port;
    }
    if (Status st = c.write("\nerror: " + port.error().to_string() + "\n"); !st) return std::move(st).error();
  }
}
#pragma GCC diagnostic pop

asio::awaitable<Result<std::string>> choose_server_url(std::optional<std::string> current) {
  // The console is read through blocking calls, so the whole question runs on the blocking pool.
  // The hold keeps spinners from drawing over it for as long as it lasts.
  return run_blocking([current = std::move(current)] {
    const SpinnerHold hold;
    PromptIo io = process_prompt_io();
    return choose_server_url(current, io);
  });
}

PortInUseHandler ask_other_port(bool explicit_port) {
  // Each call opens a fresh console and asks anew; only explicit_port is captured.
  return [explicit_port](std::uint16_t taken) {
    // The joiner's printer may be showing its spinner on the same terminal.
    const SpinnerHold hold;
    PromptIo io = process_prompt_io();
    return ask_port_instead(taken, explicit_port, io);
  };
}

}  // namespace vardune::cli
