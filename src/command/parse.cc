#include "command/parse.h"

#include <CLI/CLI.hpp>
#include <cstdlib>

#include "base/unicode.h"
#include "platform/terminal.h"

namespace vardune::command {
namespace {

// The subcommands that only group others: named alone, they show their help.
bool is_group(const std::string& name) { return name == "service" || name == "config" || name == "links"; }

// The chain of subcommands the parser went into, the top command first.
std::vector<const CLI::App*> selected_chain(const CLI::App& top) {
  std::vector<const CLI::App*> chain{&top};
  for (;;) {
    std::vector<CLI::App*> subs = chain.back()->get_subcommands();
    if (subs.empty()) return chain;
    chain.push_back(subs.front());
  }
}

// "vardune config set": the words that lead to the last command of `chain`.
std::string command_path(const std::vector<const CLI::App*>& chain) {
  std::string path;
  for (const CLI::App* app : chain) {
    if (!path.empty()) path += ' ';
    path += app->get_name();
  }
  return path;
}

ParseOutcome usage_error(const std::string& message, const std::vector<const CLI::App*>& chain) {
  const CLI::App& last = *chain.back();
  ParseOutcome outcome;
  outcome.exit_status = 2;
  outcome.err = "error: " + message + "\n\n" + CLI::Formatter().make_usage(&last, command_path(chain)) +
                "\nFor more information, try '--help'.\n";
  return outcome;
}

ParseOutcome help_text(const CLI::App& app, const std::string& parent_path, bool asked) {
  ParseOutcome outcome;
  // Straight to the formatter: App::help would show the help of a chosen subcommand instead,
  // and after `help` that is the help subcommand's own.
  const std::string name = parent_path.empty() ? app.get_name() : parent_path + " " + app.get_name();
  std::string text = app.get_formatter()->make_help(&app, name, CLI::AppFormatMode::Normal);
  if (asked) {
    outcome.out = std::move(text);
    outcome.exit_status = 0;
  } else {
    outcome.err = std::move(text);
    outcome.exit_status = 2;
  }
  return outcome;
}

const CLI::App* find_subcommand(const CLI::App& app, const std::string& name) {
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

// `help [SUBCOMMAND...]` at any level: the help of the command that the names lead to.
std::optional<ParseOutcome> help_command(const std::vector<const CLI::App*>& chain) {
  if (chain.back()->get_name() != "help" || chain.size() < 2) return std::nullopt;
  std::vector<const CLI::App*> path(chain.begin(), chain.end() - 1);
  const CLI::Option* names = chain.back()->get_option_no_throw("subcommand");
  for (const std::string& name : names ? names->results() : std::vector<std::string>{}) {
    const CLI::App* next = find_subcommand(*path.back(), name);
    if (!next) return usage_error("unrecognized subcommand '" + name + "'", chain);
    path.push_back(next);
  }
  std::vector<const CLI::App*> parents(path.begin(), path.end() - 1);
  return help_text(*path.back(), parents.empty() ? std::string() : command_path(parents), true);
}

// The parser's own message, except where it hides the argument at fault: a subcommand name
// that does not exist is reported as a missing subcommand, and unexpected arguments are listed
// last first.
std::string rejection_message(const CLI::App& top, const CLI::ParseError& e) {
  const std::vector<std::string> rest = top.remaining(true);
  if (rest.empty()) return e.what();
  if (dynamic_cast<const CLI::RequiredError*>(&e) && std::string_view(e.what()).starts_with("A subcommand")) {
    return "unrecognized subcommand '" + rest.front() + "'";
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    std::string message = rest.size() > 1 ? "unexpected arguments:" : "unexpected argument:";
    for (const std::string& arg : rest) message += " '" + arg + "'";
    return message;
  }
  return e.what();
}

// The parser reads "--plain=false" as the flag given (and "--plain=" too); a flag takes no
// value, so such an argument is refused. Arguments after "--" are positional and left alone.
std::optional<std::string> flag_given_a_value(const std::vector<std::string>& args,
                                              const std::vector<const CLI::App*>& chain) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") return std::nullopt;
    const std::size_t eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string::npos) continue;
    const std::string name = arg.substr(0, eq);
    for (const CLI::App* app : chain) {
      const CLI::Option* opt = app->get_option_no_throw(name);
      if (opt && opt->get_expected_max() == 0) {
        return "unexpected value '" + arg.substr(eq + 1) + "' for '" + name + "': a flag takes no value";
      }
    }
  }
  return std::nullopt;
}

// True when some command has an option `name` ("--password") that takes a value.
bool takes_a_value(const CLI::App& app, const std::string& name) {
  const CLI::Option* opt = app.get_option_no_throw(name);
  if (opt && opt->get_expected_max() > 0) return true;
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (takes_a_value(*sub, name)) return true;
  }
  return false;
}

// "--password=" gives the option an empty value, as "--password ''" does. The parser would take
// the argument after it as the value instead ("--password= --plain" set the password
// "--plain"), or fail when there is none.
std::vector<std::string> with_empty_values_split(const std::vector<std::string>& args, const CLI::App& top) {
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") options = false;
    if (i > 0 && options && arg.size() > 3 && arg.starts_with("--") && arg.back() == '=' &&
        arg.find('=') == arg.size() - 1 && takes_a_value(top, arg.substr(0, arg.size() - 1))) {
      out.push_back(arg.substr(0, arg.size() - 1));
      out.emplace_back();
    } else {
      out.push_back(arg);
    }
  }
  return out;
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

ParseOutcome parse_args(const std::vector<std::string>& args) {
  std::string program = "vardune";
  if (!args.empty()) {
    std::string name = std::filesystem::path(args.front()).filename().string();
    if (!name.empty() && unicode::is_valid_utf8(name)) program = name;
  }
  std::unique_ptr<CLI::App> top = Cli::definition(program);
  const std::vector<const CLI::App*> top_only{top.get()};

  if (args.size() <= 1) return help_text(*top, "", false);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!unicode::is_valid_utf8(args[i])) {
      return usage_error("invalid UTF-8 was detected in one or more arguments", top_only);
    }
  }
  if (args.size() == 2 && is_group(args[1])) {
    return help_text(*top->get_subcommand(args[1]), program, false);
  }

  // The parser takes its arguments last first.
  const std::vector<std::string> split = with_empty_values_split(args, *top);
  std::vector<std::string> reversed(split.rbegin(), split.rend() - 1);
  try {
    top->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::vector<const CLI::App*> chain = selected_chain(*top);
    const CLI::App* asked = chain.back();
    chain.pop_back();
    return help_text(*asked, chain.empty() ? std::string() : command_path(chain), true);
  } catch (const CLI::CallForVersion& version) {
    ParseOutcome outcome;
    outcome.out = std::string(version.what()) + "\n";
    return outcome;
  } catch (const CLI::ParseError& e) {
    return usage_error(rejection_message(*top, e), selected_chain(*top));
  }

  const std::vector<const CLI::App*> chain = selected_chain(*top);
  if (auto help = help_command(chain)) return std::move(*help);
  if (auto refused = flag_given_a_value(args, chain)) return usage_error(*refused, chain);

  Result<Commands> command = Commands::from_matches(*top);
  if (!command) return usage_error(command.error().to_string(), chain);
  ParseOutcome outcome;
  outcome.cli = Cli{std::move(*command)};
  return outcome;
}

Cli Cli::parse(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  ParseOutcome outcome = parse_args(args);
  if (outcome.cli) return std::move(*outcome.cli);
  platform::write_std(platform::StdStream::kOut, outcome.out);
  platform::write_std(platform::StdStream::kErr, outcome.err);
  std::exit(outcome.exit_status);
}

}  // namespace vardune::command
