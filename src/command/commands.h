// The parsed command line: one record per subcommand, holding the texts exactly as the user
// typed them (targets, routes, rule lists, shaping texts, links and keys are interpreted later,
// by whoever runs the command). `Cli::parse` is the only producer; see command/parse.h for the
// parser around it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace CLI {
class App;
}

namespace vardune::command {

/// The five repeatable access-rule options of `http`, `serve` and `tcp`, each in command-line
/// order. A value holding commas is one element: splitting belongs to the access-rule builder.
struct RuleArgs {
  std::vector<std::string> allow;
  std::vector<std::string> allow_country;
  std::vector<std::string> block_ip;
  std::vector<std::string> block_country;
  std::vector<std::string> block;

  bool operator==(const RuleArgs&) const = default;
};

/// The four shaping texts of `http`, `serve` and `tcp`, parsed only when the tunnel spec is built.
struct ShapeArgs {
  std::optional<std::string> latency;
  std::optional<std::string> jitter;
  std::optional<std::string> bandwidth;
  std::optional<std::string> loss;

  bool operator==(const ShapeArgs&) const = default;
};

enum class ServiceAction { kInstall, kUninstall };
enum class LinksAction { kRegister, kForget };

struct ConfigSet {
  std::string key;
  std::string value;
  bool operator==(const ConfigSet&) const = default;
};
struct ConfigGet {
  std::string key;
  bool operator==(const ConfigGet&) const = default;
};
struct ConfigShow {
  bool operator==(const ConfigShow&) const = default;
};
using ConfigAction = std::variant<ConfigSet, ConfigGet, ConfigShow>;

/// The chosen subcommand with its arguments. The alternatives of `value` come in the order of
/// the help listing; `Commands::Config` is the `config` command, not the settings record.
struct Commands {
  struct Login {
    std::optional<std::string> link;
    std::optional<std::string> token;
    std::optional<std::string> server;
    bool operator==(const Login&) const = default;
  };
  struct Logout {
    bool operator==(const Logout&) const = default;
  };
  struct Http {
    std::string target;
    std::optional<std::string> name;
    std::optional<std::string> mode;
    std::vector<std::string> route;
    bool keep_host = false;
    RuleArgs rules;
    std::optional<std::string> password;
    bool require_login = false;
    ShapeArgs shaping;
    bool plain = false;
    bool operator==(const Http&) const = default;
  };
  struct Serve {
    std::string dir;
    std::optional<std::string> name;
    std::optional<std::string> mode;
    RuleArgs rules;
    std::optional<std::string> password;
    bool require_login = false;
    ShapeArgs shaping;
    bool plain = false;
    bool operator==(const Serve&) const = default;
  };
  struct Tcp {
    std::string target;
    std::optional<std::string> name;
    RuleArgs rules;
    ShapeArgs shaping;
    bool plain = false;
    bool operator==(const Tcp&) const = default;
  };
  struct Connect {
    /// A share link or a bare share code.
    std::string target;
    std::optional<std::uint16_t> port;
    std::string bind;
    std::optional<std::string> server;
    bool operator==(const Connect&) const = default;
  };
  struct Ls {
    bool operator==(const Ls&) const = default;
  };
  struct Start {
    /// The manifest file; absent means the default one in the settings folder.
    std::optional<std::filesystem::path> config;
    bool operator==(const Start&) const = default;
  };
  struct Service {
    ServiceAction action;
    bool operator==(const Service&) const = default;
  };
  struct Gui {
    std::optional<std::string> link;
    bool hidden = false;
    bool operator==(const Gui&) const = default;
  };
  struct Config {
    ConfigAction action;
    bool operator==(const Config&) const = default;
  };
  struct Update {
    bool operator==(const Update&) const = default;
  };
  struct Links {
    LinksAction action;
    bool operator==(const Links&) const = default;
  };

  std::variant<Login, Logout, Http, Serve, Tcp, Connect, Ls, Start, Service, Gui, Config, Update, Links> value;

  /// Adds the thirteen subcommands, in listing order, with their arguments and nested commands.
  /// One table describes each argument and where its value goes: add_to defines it from the
  /// table, and from_matches reads it back through the same row.
  static CLI::App& add_to(CLI::App& top);
  /// Turns a parse of the definition above into the record. The errors are usage errors
  /// ("a subcommand is required but one was not provided", "the subcommand '{}' wasn't
  /// recognized", "the following required argument was not provided: {}").
  static Result<Commands> from_matches(const CLI::App& top);

  bool operator==(const Commands&) const = default;
};

/// The whole command line: always exactly one subcommand.
struct Cli {
  Commands command;

  /// The complete definition of the command line, for the parser. `program` is the name that
  /// usage lines show.
  static std::unique_ptr<CLI::App> definition(const std::string& program = "vardune");
  /// Parses the process's arguments (argv[0] is the program path). Never returns on help,
  /// version or a rejected command line: it prints what the parser says and ends the process
  /// with 0 (help, version) or 2 (everything else).
  static Cli parse(int argc, char** argv);

  bool operator==(const Cli&) const = default;
};

/// The program's version, as `--version` and `update` show it.
inline constexpr const char* kVersion = VARDUNE_VERSION;

}  // namespace vardune::command
