#include "command/commands.h"

#include <CLI/CLI.hpp>
#include <functional>
#include <initializer_list>

#include "command/parse.h"

namespace vardune::command {
namespace {

constexpr const char* kAbout = "vardune CLI - expose local ports through your own vardune server";
constexpr const char* kModeHelp = "Forwarding style for this tunnel (default: the server setting)";
constexpr const char* kPlainHelp = "Print plain log lines instead of the terminal UI";

// One argument of a command: how the parser takes it, and where its value goes in the record.
// The definition and the reading of a parse both walk the same rows, so an argument cannot be
// defined under one name and read back under another.
enum class Shape {
  kText,       // optional text
  kRequired,   // text that must be given
  kDefaulted,  // text with a default
  kList,       // repeatable text, in command-line order
  kFlag,       // present or not
  kPort,       // optional decimal port, checked by the parser
  kPath,       // optional file name
};

template <class Record>
struct Arg {
  std::string names;       // "-n,--name"; a positional by its name alone
  std::string value_name;  // "NAME"; nothing for a flag
  Shape shape = Shape::kText;
  std::string help;
  std::string default_value;
  std::function<Status(Record&, const CLI::Option&)> store;
};

// The name an argument is looked up by after parsing, and is called in messages: its long name
// without dashes ("--keep-host" is keep-host), or a positional's own.
std::string id_of(const std::string& names) {
  std::string id = names.substr(names.rfind(',') + 1);
  id.erase(0, id.find_first_not_of('-'));
  return id;
}

Error missing(const std::string& id) { return Error("the following required argument was not provided: " + id); }

std::optional<std::string> first(const CLI::Option& opt) {
  if (opt.results().empty()) return std::nullopt;
  return opt.results().front();
}

template <class R>
Arg<R> text(std::string names, std::string value_name, std::optional<std::string> R::*field, std::string help = "") {
  return {std::move(names), std::move(value_name), Shape::kText, std::move(help), "",
          [field](R& r, const CLI::Option& opt) -> Status {
            r.*field = first(opt);
            return {};
          }};
}

// A required text, or one with a default: the value typed, else the default.
template <class R>
Arg<R> required(std::string names, std::string value_name, std::string R::*field, Shape shape = Shape::kRequired,
                std::string default_value = "") {
  std::string id = id_of(names);
  return {std::move(names), std::move(value_name), shape, "", std::move(default_value),
          [field, id = std::move(id)](R& r, const CLI::Option& opt) -> Status {
            if (std::optional<std::string> value = first(opt)) {
              r.*field = std::move(*value);
            } else if (!opt.get_default_str().empty()) {
              r.*field = opt.get_default_str();
            } else {
              return missing(id);
            }
            return {};
          }};
}

template <class R>
Arg<R> defaulted(std::string names, std::string value_name, std::string default_value, std::string R::*field) {
  return required(std::move(names), std::move(value_name), field, Shape::kDefaulted, std::move(default_value));
}

template <class R>
Arg<R> list(std::string names, std::string value_name, std::vector<std::string> R::*field, std::string help = "") {
  return {std::move(names), std::move(value_name), Shape::kList, std::move(help), "",
          [field](R& r, const CLI::Option& opt) -> Status {
            r.*field = opt.results();
            return {};
          }};
}

template <class R>
Arg<R> flag(std::string names, bool R::*field, std::string help = "") {
  return {std::move(names), "", Shape::kFlag, std::move(help), "", [field](R& r, const CLI::Option& opt) -> Status {
            r.*field = opt.count() > 0;
            return {};
          }};
}

template <class R>
Arg<R> port(std::string names, std::string value_name, std::optional<std::uint16_t> R::*field) {
  return {std::move(names), std::move(value_name), Shape::kPort, "", "",
          [field](R& r, const CLI::Option& opt) -> Status {
            // The parser's check has accepted it already.
            if (std::optional<std::string> value = first(opt)) r.*field = parse_port(*value);
            return {};
          }};
}

template <class R>
Arg<R> file_name(std::string names, std::string value_name, std::optional<std::filesystem::path> R::*field) {
  return {std::move(names), std::move(value_name), Shape::kPath, "", "",
          [field](R& r, const CLI::Option& opt) -> Status {
            if (std::optional<std::string> value = first(opt)) r.*field = std::filesystem::u8path(*value);
            return {};
          }};
}

// The arguments of a part of a record (the rules or the shaping of a tunnel), as arguments of
// the record.
template <class R, class Part>
std::vector<Arg<R>> within(Part R::*part, const std::vector<Arg<Part>>& args) {
  std::vector<Arg<R>> out;
  for (const Arg<Part>& a : args) {
    out.push_back({a.names, a.value_name, a.shape, a.help, a.default_value,
                   [part, store = a.store](R& r, const CLI::Option& opt) { return store(r.*part, opt); }});
  }
  return out;
}

template <class R>
std::vector<Arg<R>> concat(std::initializer_list<std::vector<Arg<R>>> parts) {
  std::vector<Arg<R>> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Every value is kept as text in the parse result; only ports are checked here.
template <class R>
void define_arg(CLI::App& app, const Arg<R>& arg) {
  if (arg.shape == Shape::kFlag) {
    app.add_flag(arg.names, arg.help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    return;
  }
  CLI::Option* opt = app.add_option(arg.names, CLI::callback_t{}, arg.help);
  opt->type_name(arg.value_name)->type_size(1)->allow_extra_args(false);
  if (arg.shape == Shape::kList) {
    opt->expected(1, CLI::detail::expected_max_vector_size)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  } else {
    opt->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  if (arg.shape == Shape::kRequired) opt->required();
  if (arg.shape == Shape::kDefaulted) opt->default_str(arg.default_value);
  if (arg.shape == Shape::kPort) {
    opt->check(CLI::Validator(
        [](std::string& value) -> std::string {
          if (parse_port(value)) return {};
          return "invalid value '" + value + "': a port is a decimal number from 0 to 65535";
        },
        "", "port"));
  }
}

template <class R>
Result<R> read_args(const CLI::App& app, R record, const std::vector<Arg<R>>& args) {
  for (const Arg<R>& arg : args) {
    const CLI::Option* opt = app.get_option_no_throw(arg.names.substr(arg.names.rfind(',') + 1));
    if (!opt) return missing(id_of(arg.names));
    if (Status stored = arg.store(record, *opt); !stored) return std::move(stored).error();
  }
  return record;
}

void add_help_command(CLI::App& app) {
  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("subcommand", CLI::callback_t{}, "")
      ->type_name("SUBCOMMAND")
      ->expected(0, CLI::detail::expected_max_vector_size)
      ->allow_extra_args(true);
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

// One subcommand: its arguments defined on the parser's command, and the record read back.
struct CommandDef {
  std::string name;
  std::function<void(CLI::App&)> define;
  std::function<Result<Commands>(const CLI::App&)> read;
};

struct AsCommand {
  template <class R>
  Commands operator()(R record) const {
    return Commands{std::move(record)};
  }
};

// A command whose record starts as `initial` and takes `args`; `wrap` makes the record a command.
template <class R, class Wrap = AsCommand>
CommandDef command(std::string name, R initial, std::vector<Arg<R>> args = {}, Wrap wrap = {}) {
  auto shared = std::make_shared<const std::vector<Arg<R>>>(std::move(args));
  return {std::move(name),
          [shared](CLI::App& app) {
            for (const Arg<R>& arg : *shared) define_arg(app, arg);
          },
          [shared, initial = std::move(initial), wrap](const CLI::App& app) -> Result<Commands> {
            Result<R> record = read_args(app, initial, *shared);
            if (!record) return std::move(record).error();
            return wrap(std::move(*record));
          }};
}

// A command that only groups others (service, config, links): one of them is required, as
// with the top command, and it has a `help` of its own.
CommandDef group(std::string name, std::vector<CommandDef> actions) {
  auto shared = std::make_shared<const std::vector<CommandDef>>(std::move(actions));
  return {std::move(name),
          [shared](CLI::App& app) {
            app.require_subcommand(1);
            for (const CommandDef& action : *shared) action.define(*app.add_subcommand(action.name, ""));
            add_help_command(app);
          },
          [shared](const CLI::App& app) -> Result<Commands> {
            const CLI::App* action = chosen(app);
            if (!action) return no_subcommand();
            for (const CommandDef& candidate : *shared) {
              if (candidate.name == action->get_name()) return candidate.read(*action);
            }
            return unrecognized(action->get_name());
          }};
}

// The five repeatable access-rule options of `http`, `serve` and `tcp`, in this order. A value
// holding commas is one element: splitting belongs to the access-rule builder.
const std::vector<Arg<RuleArgs>>& rule_args() {
  static const std::vector<Arg<RuleArgs>> args = {
      list("--allow", "CIDR", &RuleArgs::allow),
      list("--allow-country", "CODE", &RuleArgs::allow_country),
      list("--block-ip", "CIDR", &RuleArgs::block_ip),
      list("--block-country", "CODE", &RuleArgs::block_country),
      list("--block", "CATEGORY", &RuleArgs::block, "tor, vpn, datacenter or blocklist"),
  };
  return args;
}

// The four shaping texts of `http`, `serve` and `tcp`, in this order.
const std::vector<Arg<ShapeArgs>>& shape_args() {
  static const std::vector<Arg<ShapeArgs>> args = {
      text("--latency", "DURATION", &ShapeArgs::latency),
      text("--jitter", "DURATION", &ShapeArgs::jitter),
      text("--bandwidth", "RATE", &ShapeArgs::bandwidth),
      text("--loss", "PERCENT", &ShapeArgs::loss),
  };
  return args;
}

// What `http` and `serve` take after their own arguments, in this order: the access rules, a
// password or a login to pass them, the shaping and plain output.
template <class R>
std::vector<Arg<R>> published_args() {
  return concat<R>({
      within(&R::rules, rule_args()),
      {text("--password", "PASSWORD", &R::password), flag("--require-login", &R::require_login)},
      within(&R::shaping, shape_args()),
      {flag("--plain", &R::plain, kPlainHelp)},
  });
}

// The subcommands in listing order, with their arguments in the order help shows them.
const std::vector<CommandDef>& command_table() {
  using C = Commands;
  static const std::vector<CommandDef> table = [] {
    auto in_config = [](auto action) { return Commands{C::Config{std::move(action)}}; };
    return std::vector<CommandDef>{
        command("login", C::Login{},
                {text("link", "LINK", &C::Login::link),
                 text("--token", "KEY", &C::Login::token, "Link with an API key instead of the browser"),
                 text("-s,--server", "SERVER", &C::Login::server)}),
        command("logout", C::Logout{}),
        command("http", C::Http{},
                concat<C::Http>({
                    {required("target", "TARGET", &C::Http::target), text("-n,--name", "NAME", &C::Http::name),
                     text("--mode", "PATH|SUBDOMAIN", &C::Http::mode, kModeHelp),
                     list("--route", "PREFIX=TARGET", &C::Http::route), flag("--keep-host", &C::Http::keep_host)},
                    published_args<C::Http>(),
                })),
        command("serve", C::Serve{},
                concat<C::Serve>({
                    {defaulted("dir", "DIR", ".", &C::Serve::dir), text("-n,--name", "NAME", &C::Serve::name),
                     text("--mode", "PATH|SUBDOMAIN", &C::Serve::mode, kModeHelp)},
                    published_args<C::Serve>(),
                })),
        command("tcp", C::Tcp{},
                concat<C::Tcp>({
                    {required("target", "TARGET", &C::Tcp::target), text("-n,--name", "NAME", &C::Tcp::name)},
                    within(&C::Tcp::rules, rule_args()),
                    within(&C::Tcp::shaping, shape_args()),
                    {flag("--plain", &C::Tcp::plain, kPlainHelp)},
                })),
        command("connect", C::Connect{},
                {required("target", "TARGET", &C::Connect::target), port("-p,--port", "PORT", &C::Connect::port),
                 defaulted("-b,--bind", "BIND", "127.0.0.1", &C::Connect::bind),
                 text("-s,--server", "SERVER", &C::Connect::server)}),
        command("ls", C::Ls{}),
        command("start", C::Start{}, {file_name("-c,--config", "FILE", &C::Start::config)}),
        group("service", {command("install", C::Service{ServiceAction::kInstall}),
                          command("uninstall", C::Service{ServiceAction::kUninstall})}),
        command("gui", C::Gui{}, {text("link", "LINK", &C::Gui::link), flag("--hidden", &C::Gui::hidden)}),
        group("config",
              {command("set", ConfigSet{},
                       {required("key", "KEY", &ConfigSet::key), required("value", "VALUE", &ConfigSet::value)},
                       in_config),
               command("get", ConfigGet{}, {required("key", "KEY", &ConfigGet::key)}, in_config),
               command("show", ConfigShow{}, {}, in_config)}),
        command("update", C::Update{}),
        group("links", {command("register", C::Links{LinksAction::kRegister}),
                        command("forget", C::Links{LinksAction::kForget})}),
    };
  }();
  return table;
}

}  // namespace

CLI::App& Commands::add_to(CLI::App& top) {
  for (const CommandDef& def : command_table()) def.define(*top.add_subcommand(def.name, ""));
  // Accepted in place of `ls`, never listed: an empty group hides a subcommand.
  top.add_subcommand("status", "")->group("");
  add_help_command(top);
  return top;
}

Result<Commands> Commands::from_matches(const CLI::App& top) {
  const CLI::App* sub = chosen(top);
  if (!sub) return no_subcommand();
  const std::string name = canonical_name(*sub);
  for (const CommandDef& def : command_table()) {
    if (def.name == name) return def.read(*sub);
  }
  return unrecognized(sub->get_name());
}

std::unique_ptr<CLI::App> Cli::definition(const std::string& program) {
  auto top = std::make_unique<CLI::App>(kAbout, program);
  top->set_version_flag("-V,--version", std::string("vardune ") + kVersion);
  Commands::add_to(*top);
  top->require_subcommand(1);
  return top;
}

}  // namespace vardune::command
