#include "command/commands.h"

#include <CLI/CLI.hpp>

#include "command/parse.h"

namespace vardune::command {
namespace {

constexpr const char* kAbout = "vardune CLI - expose local ports through your own vardune server";
constexpr const char* kModeHelp = "Forwarding style for this tunnel (default: the server setting)";
constexpr const char* kPlainHelp = "Print plain log lines instead of the terminal UI";

// The kinds of argument the command line knows. Every value is kept as text in the parse
// result; ports are checked here and converted when the record is filled.
enum class Kind { kSingle, kRepeatable };

CLI::Option* text(CLI::App& app, const std::string& names, const std::string& value_name, Kind kind = Kind::kSingle,
                  const std::string& help = "") {
  CLI::Option* opt = app.add_option(names, CLI::callback_t{}, help);
  opt->type_name(value_name)->type_size(1)->allow_extra_args(false);
  if (kind == Kind::kRepeatable) {
    opt->expected(1, CLI::detail::expected_max_vector_size)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  } else {
    opt->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  return opt;
}

CLI::Option* flag(CLI::App& app, const std::string& names, const std::string& help = "") {
  return app.add_flag(names, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// Options get their id from the long name ("--keep-host" is keep_host); positionals are named
// by their id.
const CLI::Option* find(const CLI::App& app, const std::string& id) {
  std::string long_name = "--" + id;
  std::replace(long_name.begin(), long_name.end(), '_', '-');
  if (const CLI::Option* opt = app.get_option_no_throw(long_name)) return opt;
  return app.get_option_no_throw(id);
}

std::optional<std::string> optional_text(const CLI::App& app, const std::string& id) {
  const CLI::Option* opt = find(app, id);
  if (!opt || opt->results().empty()) return std::nullopt;
  return opt->results().front();
}

std::vector<std::string> list(const CLI::App& app, const std::string& id) {
  const CLI::Option* opt = find(app, id);
  if (!opt) return {};
  return opt->results();
}

bool flag_value(const CLI::App& app, const std::string& id) {
  const CLI::Option* opt = find(app, id);
  return opt && opt->count() > 0;
}

Error missing(const std::string& id) { return Error("the following required argument was not provided: " + id); }

// A required text, or one with a default: the value typed, else the default.
Result<std::string> required_text(const CLI::App& app, const std::string& id) {
  const CLI::Option* opt = find(app, id);
  if (!opt) return missing(id);
  if (!opt->results().empty()) return opt->results().front();
  if (!opt->get_default_str().empty()) return opt->get_default_str();
  return missing(id);
}

std::optional<std::uint16_t> optional_port(const CLI::App& app, const std::string& id) {
  std::optional<std::string> value = optional_text(app, id);
  if (!value) return std::nullopt;
  // The definition's check has accepted it already.
  return parse_port(*value);
}

void add_help_command(CLI::App& app) {
  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("subcommand", CLI::callback_t{}, "")
      ->type_name("SUBCOMMAND")
      ->expected(0, CLI::detail::expected_max_vector_size)
      ->allow_extra_args(true);
}

// Nested commands (service, config, links) require one of theirs, like the top command.
CLI::App& nested(CLI::App& parent, const std::string& name) {
  CLI::App* app = parent.add_subcommand(name, "");
  app->require_subcommand(1);
  return *app;
}

// The chosen subcommand of `app`, under the name of the command it stands for.
const CLI::App* chosen(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands()) return sub;
  return nullptr;
}

std::string canonical_name(const CLI::App& sub) {
  // `status` is a hidden stand-in for `ls`.
  return sub.get_name() == "status" ? "ls" : sub.get_name();
}

Error unrecognized(const std::string& name) { return Error("the subcommand '" + name + "' wasn't recognized"); }
Error no_subcommand() { return Error("a subcommand is required but one was not provided"); }

}  // namespace

CLI::App& RuleArgs::add_to(CLI::App& command) {
  text(command, "--allow", "CIDR", Kind::kRepeatable);
  text(command, "--allow-country", "CODE", Kind::kRepeatable);
  text(command, "--block-ip", "CIDR", Kind::kRepeatable);
  text(command, "--block-country", "CODE", Kind::kRepeatable);
  text(command, "--block", "CATEGORY", Kind::kRepeatable, "tor, vpn, datacenter or blocklist");
  return command;
}

RuleArgs RuleArgs::from_matches(const CLI::App& command) {
  return RuleArgs{
      .allow = list(command, "allow"),
      .allow_country = list(command, "allow_country"),
      .block_ip = list(command, "block_ip"),
      .block_country = list(command, "block_country"),
      .block = list(command, "block"),
  };
}

CLI::App& ShapeArgs::add_to(CLI::App& command) {
  text(command, "--latency", "DURATION");
  text(command, "--jitter", "DURATION");
  text(command, "--bandwidth", "RATE");
  text(command, "--loss", "PERCENT");
  return command;
}

ShapeArgs ShapeArgs::from_matches(const CLI::App& command) {
  return ShapeArgs{
      .latency = optional_text(command, "latency"),
      .jitter = optional_text(command, "jitter"),
      .bandwidth = optional_text(command, "bandwidth"),
      .loss = optional_text(command, "loss"),
  };
}

CLI::App& Commands::add_to(CLI::App& top) {
  CLI::App* login = top.add_subcommand("login", "");
  text(*login, "link", "LINK");
  text(*login, "--token", "KEY", Kind::kSingle, "Link with an API key instead of the browser");
  text(*login, "-s,--server", "SERVER");

  top.add_subcommand("logout", "");

  CLI::App* http = top.add_subcommand("http", "");
  text(*http, "target", "TARGET")->required();
  text(*http, "-n,--name", "NAME");
  text(*http, "--mode", "PATH|SUBDOMAIN", Kind::kSingle, kModeHelp);
  text(*http, "--route", "PREFIX=TARGET", Kind::kRepeatable);
  flag(*http, "--keep-host");
  RuleArgs::add_to(*http);
  text(*http, "--password", "PASSWORD");
  flag(*http, "--require-login");
  ShapeArgs::add_to(*http);
  flag(*http, "--plain", kPlainHelp);

  CLI::App* serve = top.add_subcommand("serve", "");
  text(*serve, "dir", "DIR")->default_str(".");
  text(*serve, "-n,--name", "NAME");
  text(*serve, "--mode", "PATH|SUBDOMAIN", Kind::kSingle, kModeHelp);
  RuleArgs::add_to(*serve);
  text(*serve, "--password", "PASSWORD");
  flag(*serve, "--require-login");
  ShapeArgs::add_to(*serve);
  flag(*serve, "--plain", kPlainHelp);

  CLI::App* tcp = top.add_subcommand("tcp", "");
  text(*tcp, "target", "TARGET")->required();
  text(*tcp, "-n,--name", "NAME");
  RuleArgs::add_to(*tcp);
  ShapeArgs::add_to(*tcp);
  flag(*tcp, "--plain", kPlainHelp);

  CLI::App* connect = top.add_subcommand("connect", "");
  text(*connect, "target", "TARGET")->required();
  text(*connect, "-p,--port", "PORT")->check(CLI::Validator(
      [](std::string& value) -> std::string {
        if (parse_port(value)) return {};
        return "invalid value '" + value + "': a port is a decimal number from 0 to 65535";
      },
      "", "port"));
  text(*connect, "-b,--bind", "BIND")->default_str("127.0.0.1");
  text(*connect, "-s,--server", "SERVER");

  top.add_subcommand("ls", "");

  CLI::App* start = top.add_subcommand("start", "");
  text(*start, "-c,--config", "FILE");

  CLI::App& service = nested(top, "service");
  service.add_subcommand("install", "");
  service.add_subcommand("uninstall", "");
  add_help_command(service);

  CLI::App* gui = top.add_subcommand("gui", "");
  text(*gui, "link", "LINK");
  flag(*gui, "--hidden");

  CLI::App& config = nested(top, "config");
  CLI::App* set = config.add_subcommand("set", "");
  text(*set, "key", "KEY")->required();
  text(*set, "value", "VALUE")->required();
  CLI::App* get = config.add_subcommand("get", "");
  text(*get, "key", "KEY")->required();
  config.add_subcommand("show", "");
  add_help_command(config);

  top.add_subcommand("update", "");

  CLI::App& links = nested(top, "links");
  links.add_subcommand("register", "");
  links.add_subcommand("forget", "");
  add_help_command(links);

  // Accepted in place of `ls`, never listed: an empty group hides a subcommand.
  top.add_subcommand("status", "")->group("");
  add_help_command(top);
  return top;
}

Result<Commands> Commands::from_matches(const CLI::App& top) {
  const CLI::App* sub = chosen(top);
  if (!sub) return no_subcommand();
  const CLI::App& m = *sub;
  const std::string name = canonical_name(m);

  if (name == "login") {
    return Commands{Login{optional_text(m, "link"), optional_text(m, "token"), optional_text(m, "server")}};
  }
  if (name == "logout") return Commands{Logout{}};
  if (name == "http") {
    Result<std::string> target = required_text(m, "target");
    if (!target) return std::move(target).error();
    return Commands{Http{
        .target = std::move(*target),
        .name = optional_text(m, "name"),
        .mode = optional_text(m, "mode"),
        .route = list(m, "route"),
        .keep_host = flag_value(m, "keep_host"),
        .rules = RuleArgs::from_matches(m),
        .password = optional_text(m, "password"),
        .require_login = flag_value(m, "require_login"),
        .shaping = ShapeArgs::from_matches(m),
        .plain = flag_value(m, "plain"),
    }};
  }
  if (name == "serve") {
    Result<std::string> dir = required_text(m, "dir");
    if (!dir) return std::move(dir).error();
    return Commands{Serve{
        .dir = std::move(*dir),
        .name = optional_text(m, "name"),
        .mode = optional_text(m, "mode"),
        .rules = RuleArgs::from_matches(m),
        .password = optional_text(m, "password"),
        .require_login = flag_value(m, "require_login"),
        .shaping = ShapeArgs::from_matches(m),
        .plain = flag_value(m, "plain"),
    }};
  }
  if (name == "tcp") {
    Result<std::string> target = required_text(m, "target");
    if (!target) return std::move(target).error();
    return Commands{Tcp{
        .target = std::move(*target),
        .name = optional_text(m, "name"),
        .rules = RuleArgs::from_matches(m),
        .shaping = ShapeArgs::from_matches(m),
        .plain = flag_value(m, "plain"),
    }};
  }
  if (name == "connect") {
    Result<std::string> target = required_text(m, "target");
    if (!target) return std::move(target).error();
    std::optional<std::uint16_t> port = optional_port(m, "port");
    Result<std::string> bind = required_text(m, "bind");
    if (!bind) return std::move(bind).error();
    return Commands{Connect{std::move(*target), port, std::move(*bind), optional_text(m, "server")}};
  }
  if (name == "ls") return Commands{Ls{}};
  if (name == "start") {
    std::optional<std::filesystem::path> config;
    if (auto file = optional_text(m, "config")) config = std::filesystem::u8path(*file);
    return Commands{Start{std::move(config)}};
  }
  if (name == "service") {
    const CLI::App* action = chosen(m);
    if (!action) return no_subcommand();
    if (action->get_name() == "install") return Commands{Service{ServiceAction::kInstall}};
    if (action->get_name() == "uninstall") return Commands{Service{ServiceAction::kUninstall}};
    return unrecognized(action->get_name());
  }
  if (name == "gui") return Commands{Gui{optional_text(m, "link"), flag_value(m, "hidden")}};
  if (name == "config") {
    const CLI::App* action = chosen(m);
    if (!action) return no_subcommand();
    const CLI::App& a = *action;
    if (a.get_name() == "set") {
      Result<std::string> key = required_text(a, "key");
      if (!key) return std::move(key).error();
      Result<std::string> value = required_text(a, "value");
      if (!value) return std::move(value).error();
      return Commands{Config{ConfigSet{std::move(*key), std::move(*value)}}};
    }
    if (a.get_name() == "get") {
      Result<std::string> key = required_text(a, "key");
      if (!key) return std::move(key).error();
      return Commands{Config{ConfigGet{std::move(*key)}}};
    }
    if (a.get_name() == "show") return Commands{Config{ConfigShow{}}};
    return unrecognized(a.get_name());
  }
  if (name == "update") return Commands{Update{}};
  if (name == "links") {
    const CLI::App* action = chosen(m);
    if (!action) return no_subcommand();
    if (action->get_name() == "register") return Commands{Links{LinksAction::kRegister}};
    if (action->get_name() == "forget") return Commands{Links{LinksAction::kForget}};
    return unrecognized(action->get_name());
  }
  return unrecognized(m.get_name());
}

std::unique_ptr<CLI::App> Cli::definition(const std::string& program) {
  auto top = std::make_unique<CLI::App>(kAbout, program);
  top->set_version_flag("-V,--version", std::string("vardune ") + kVersion);
  Commands::add_to(*top);
  top->require_subcommand(1);
  return top;
}

}  // namespace vardune::command
