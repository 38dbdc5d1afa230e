/*
 * Drives command::parse_args with whole argument vectors and checks the ParseOutcome it returns. A
 * run yields either a parsed command record in cli, or an exit status with text on stdout or
 * stderr. One table covers help, version, usage errors and accepted lines, and each row names
 * either the stream and a piece of its text or the exact Commands record. Further tests check the
 * order of the top-level help listing, the usage text shown for a failing subcommand, and the
 * decimal reader parse_port. The parser only shapes arguments; it lets through pairs such as
 * --password with --require-login.
 */
#include "command/parse.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vardune::command {
namespace {

using C = Commands;

// Which of the outcome's two text buffers a case expects written; the other must stay empty.
enum class Stream { kNone, kOut, kErr };

struct Case {
  std::vector<std::string> args;  // without the program path
  // Besides -1, the rows use 0 for asked-for help or version and 2 for a usage error.
  int status;                     // -1: parsed, a command is to run
  Stream stream;                  // where the parser's text goes
  // Matched as a substring, so a row names just a telling piece of the message.
  std::string text;               // a piece of that text
  // Set only in rows with status -1, where the loop dereferences it.
  std::optional<Commands> parsed;
  const char* reason;
};

// An http record with only the target set, as a bare "http <target>" line parses.
C::Http http(std::string target) { return C::Http{.target = std::move(target)}; }

// Labels each row in failure output. Brackets around every argument make empty and spaced
// arguments visible, e.g. vardune [http] [3000] [--mode=].
std::string joined(const std::vector<std::string>& args) {
  std::ostringstream out;
  out << "vardune";
  for (const auto& a : args) out << " [" << a << "]";
  return out.str();
}

// Opening line of the top-level help, used to spot that this help was printed.
const std::string kTopHelp = "vardune CLI - expose local ports through your own vardune server";

TEST(CommandLineTest, ArgumentVectors) {
  // Not valid UTF-8; the parser must refuse such an argument.
  const std::string bad_utf8 = "caf\xC3";
  C::Http routes = http("3000");
  routes.route = {"/api=4000", "/ws=5000"};
  C::Http rules = http("3000");
  // Each --allow value stays one element even with commas inside, and repeats of one option keep
  // their order within that option's list.
  rules.rules.allow = {"10.0.0.0/8,192.168.0.0/16", "::1"};
  rules.rules.block = {"tor"};
  rules.rules.allow_country = {"de"};
  C::Http both = http("3000");
  both.password = "x";
  both.require_login = true;
  // --password= with an empty value followed by --plain: the flag must still be read as a flag,
  // not taken as the password.
  C::Http empty_password = http("3000");
  empty_password.password = "";
  empty_password.plain = true;
  // --mode= as the last argument gives an empty mode rather than a missing value.
  C::Http empty_mode = http("3000");
  empty_mode.mode = "";
  C::Http full = http("https://localhost:8443");
  full.name = "web";
  full.mode = "subdomain";
  full.keep_host = true;
  full.plain = true;
  // Shaping values stay as the typed text here.
  full.shaping = ShapeArgs{.latency = "100ms", .jitter = "10ms", .bandwidth = "1mbps", .loss = "5"};
  C::Tcp tcp{.target = "5432", .name = "db"};
  tcp.rules.block_ip = {"1.2.3.4"};
  tcp.rules.block_country = {"CN", "RU"};
  // Every argument of serve and tcp given, each with a value of its own, so that one read back
  // from the wrong place shows.
  const RuleArgs every_rule{.allow = {"a"}, .allow_country = {"b"}, .block_ip = {"c"}, .block_country = {"d"},
                            .block = {"e"}};
  const ShapeArgs every_shape{.latency = "f", .jitter = "g", .bandwidth = "h", .loss = "i"};
  // A serve record with a folder and every field set, matching the argument list built below.
  const C::Serve full_serve{.dir = "site", .name = "n", .mode = "m", .rules = every_rule, .password = "p",
                            .require_login = true, .shaping = every_shape, .plain = true};
  const C::Tcp full_tcp{.target = "22", .name = "n", .rules = every_rule, .shaping = every_shape, .plain = true};
  // The rule and shape options shared by serve and tcp, appended to both of their full command
  // lines.
  const std::vector<std::string> every_rule_and_shape = {
      "--allow", "a", "--allow-country", "b", "--block-ip", "c", "--block-country", "d", "--block", "e",
      "--latency", "f", "--jitter", "g", "--bandwidth", "h", "--loss", "i"};
  // Takes the vector by value and returns it with every rule and shape option appended.
  auto with_rules_and_shape = [&](std::vector<std::string> args) {
    args.insert(args.end(), every_rule_and_shape.begin(), every_rule_and_shape.end());
    return args;
  };

  // Flags take no value at all: "=false", "=0", "=true" and even "=" are refused. After "--" every
  // word is a positional, so "--plain=x" there becomes an extra target. Most values are kept as
  // typed text; connect's port is checked as a number.
  const std::vector<Case> cases = {
      // Help, version and their streams.
      {{}, 2, Stream::kErr, kTopHelp, {}, "no arguments: help on stderr, a usage error"},
      {{"--help"}, 0, Stream::kOut, kTopHelp, {}, "asked-for help goes to stdout"},
      {{"-h"}, 0, Stream::kOut, kTopHelp, {}, "short help"},
      {{"help"}, 0, Stream::kOut, kTopHelp, {}, "the help subcommand"},
      {{"help", "http"}, 0, Stream::kOut, "--keep-host", {}, "help of a named subcommand"},
      {{"help", "config", "set"}, 0, Stream::kOut, "vardune config set", {}, "help two levels down"},
      {{"config", "help"}, 0, Stream::kOut, "show", {}, "nested groups have the help subcommand too"},
      {{"help", "nope"}, 2, Stream::kErr, "unrecognized subcommand 'nope'", {}, "help of a missing command"},
      {{"http", "--help"}, 0, Stream::kOut, "Print plain log lines instead of the terminal UI", {}, "help of a subcommand"},
      {{"-V"}, 0, Stream::kOut, "vardune 0.3.5", {}, "short version"},
      {{"--version"}, 0, Stream::kOut, "vardune 0.3.5", {}, "long version"},
      {{"http", "3000", "--version"}, 2, Stream::kErr, "--version", {}, "subcommands have no version option"},
      {{"config"}, 2, Stream::kErr, "vardune config", {}, "a group alone shows its help as an error"},
      {{"service"}, 2, Stream::kErr, "uninstall", {}, "service alone"},
      {{"links"}, 2, Stream::kErr, "register", {}, "links alone"},
      // Rejections.
      {{"nope"}, 2, Stream::kErr, "unrecognized subcommand 'nope'", {}, "unknown subcommand"},
      {{"http"}, 2, Stream::kErr, "target is required", {}, "missing positional"},
      {{"http", "3000", "4000"}, 2, Stream::kErr, "4000", {}, "extra positional"},
      {{"http", "3000", "--name", "a", "--name", "b"}, 2, Stream::kErr, "--name", {}, "single option twice"},
      {{"http", "3000", "--plain", "--plain"}, 2, Stream::kErr, "--plain", {}, "flag twice"},
      {{"http", "3000", "--plain=false"}, 2, Stream::kErr, "'false' for '--plain'", {}, "a flag given false"},
      {{"http", "3000", "--keep-host=0"}, 2, Stream::kErr, "'0' for '--keep-host'", {}, "a flag given 0"},
      {{"serve", "--require-login=true"}, 2, Stream::kErr, "'true' for '--require-login'", {},
       "a flag given true is still a value"},
      {{"gui", "--hidden="}, 2, Stream::kErr, "'' for '--hidden'", {}, "a flag given an empty value"},
      {{"http", "3000", "--", "--plain=x"}, 2, Stream::kErr, "--plain=x", {},
       "after -- it is an argument, here an extra one"},
      {{"http", "3000", "--name"}, 2, Stream::kErr, "--name", {}, "option without its value"},
      {{"tcp", "1", "--route", "/a=2"}, 2, Stream::kErr, "'--route' '/a=2'", {}, "tcp has no routes"},
      {{"tcp", "1", "--mode", "path"}, 2, Stream::kErr, "--mode", {}, "tcp has no forwarding style"},
      {{"serve", "--keep-host"}, 2, Stream::kErr, "--keep-host", {}, "keep-host belongs to http only"},
      {{"connect", "abc", "--port", "0x10"}, 2, Stream::kErr, "0x10", {}, "ports are decimal only"},
      {{"connect", "abc", "--port", "65536"}, 2, Stream::kErr, "65536", {}, "port above 16 bits"},
      {{"connect", "abc", "-p", "-1"}, 2, Stream::kErr, "--port", {}, "negative port"},
      {{"connect", "abc", "-p", "web"}, 2, Stream::kErr, "web", {}, "a word as port"},
      {{"config", "set", "server-url"}, 2, Stream::kErr, "value is required", {}, "set names the missing value"},
      {{"config", "nope"}, 2, Stream::kErr, "nope", {}, "unknown nested subcommand"},
      {{"http", bad_utf8}, 2, Stream::kErr, "invalid UTF-8", {}, "arguments must be valid UTF-8"},
      {{"login", "--server"}, 2, Stream::kErr, "--server", {}, "--server needs a value"},
      {{"--server", "x", "ls"}, 2, Stream::kErr, "--server", {}, "no global options"},
      // Accepted command lines and their records.
      {{"status"}, -1, Stream::kNone, "", C{C::Ls{}}, "status is ls"},
      {{"ls"}, -1, Stream::kNone, "", C{C::Ls{}}, "ls"},
      {{"http", "3000"}, -1, Stream::kNone, "", C{http("3000")}, "empty lists, absent texts, false flags"},
      {{"http", "3000", "--route", "/api=4000", "--route", "/ws=5000"}, -1, Stream::kNone, "", C{routes},
       "routes keep their order"},
      {{"http", "3000", "--allow", "10.0.0.0/8,192.168.0.0/16", "--allow-country", "de", "--block", "tor", "--allow",
        "::1"},
       -1, Stream::kNone, "", C{rules}, "a comma stays inside one element; repeats keep order"},
      {{"http", "3000", "--password", "x", "--require-login"}, -1, Stream::kNone, "", C{both},
       "the parser lets the exclusive pair through"},
      {{"http", "3000", "--password=", "--plain"}, -1, Stream::kNone, "", C{empty_password},
       "an empty value after \"=\" is the value, not the next argument"},
      {{"http", "3000", "--mode="}, -1, Stream::kNone, "", C{empty_mode}, "the same at the end"},
      {{"http", "3000", "--", "--name="}, 2, Stream::kErr, "--name=", {}, "after -- it is an argument"},
      {{"http", "https://localhost:8443", "-n", "web", "--mode", "subdomain", "--keep-host", "--plain", "--latency",
        "100ms", "--jitter", "10ms", "--bandwidth", "1mbps", "--loss", "5"},
       -1, Stream::kNone, "", C{full}, "every http field"},
      {{"serve"}, -1, Stream::kNone, "", C{C::Serve{.dir = "."}}, "serve defaults to the current folder"},
      {{"serve", "site", "--require-login"}, -1, Stream::kNone, "", C{C::Serve{.dir = "site", .require_login = true}},
       "serve with a folder"},
      {{"tcp", "5432", "--name", "db", "--block-ip", "1.2.3.4", "--block-country", "CN", "--block-country", "RU"}, -1,
       Stream::kNone, "", C{tcp}, "tcp with rules"},
      {with_rules_and_shape({"serve", "site", "--name", "n", "--mode", "m", "--password", "p", "--require-login",
                             "--plain"}),
       -1, Stream::kNone, "", C{full_serve}, "every serve field"},
      {with_rules_and_shape({"tcp", "22", "-n", "n", "--plain"}), -1, Stream::kNone, "", C{full_tcp},
       "every tcp field"},
      {{"connect", "AbC123"}, -1, Stream::kNone, "", C{C::Connect{"AbC123", std::nullopt, "127.0.0.1", std::nullopt}},
       "connect defaults"},
      {{"connect", "AbC123", "-p", "010", "-b", "0.0.0.0", "-s", "relay.example"}, -1, Stream::kNone, "",
       C{C::Connect{"AbC123", 10, "0.0.0.0", "relay.example"}}, "010 is decimal ten"},
      {{"connect", "x", "--port=65535"}, -1, Stream::kNone, "", C{C::Connect{"x", 65535, "127.0.0.1", std::nullopt}},
       "top port"},
      {{"connect", "x", "--port", "0"}, -1, Stream::kNone, "", C{C::Connect{"x", 0, "127.0.0.1", std::nullopt}},
       "port zero lets the system choose"},
      {{"login"}, -1, Stream::kNone, "", C{C::Login{}}, "browser login"},
      {{"login", "vardune://invite/t", "--token", "k", "-s", "relay"}, -1, Stream::kNone, "",
       C{C::Login{"vardune://invite/t", "k", "relay"}}, "login fields"},
      {{"logout"}, -1, Stream::kNone, "", C{C::Logout{}}, "logout"},
      {{"start"}, -1, Stream::kNone, "", C{C::Start{}}, "start without a manifest"},
      {{"start", "-c", "my tunnels.yml"}, -1, Stream::kNone, "", C{C::Start{"my tunnels.yml"}}, "manifest as typed"},
      {{"service", "install"}, -1, Stream::kNone, "", C{C::Service{ServiceAction::kInstall}}, "service install"},
      {{"gui", "vardune://invite/t", "--hidden"}, -1, Stream::kNone, "", C{C::Gui{"vardune://invite/t", true}}, "gui"},
      {{"gui"}, -1, Stream::kNone, "", C{C::Gui{}}, "gui without link"},
      {{"config", "set", "server-url", " myhost/// "}, -1, Stream::kNone, "",
       C{C::Config{ConfigSet{"server-url", " myhost/// "}}}, "config set keeps the value as typed"},
      {{"config", "get", "nope"}, -1, Stream::kNone, "", C{C::Config{ConfigGet{"nope"}}}, "keys are not checked here"},
      {{"config", "show"}, -1, Stream::kNone, "", C{C::Config{ConfigShow{}}}, "config show"},
      {{"update"}, -1, Stream::kNone, "", C{C::Update{}}, "update"},
      {{"links", "forget"}, -1, Stream::kNone, "", C{C::Links{LinksAction::kForget}}, "links forget"},
  };

  // Each row gets a program path prepended, and the help and usage texts still say vardune.
  for (const Case& c : cases) {
    // Labels every failure in this iteration with the row's argument line and reason.
    SCOPED_TRACE(joined(c.args) + " -- " + c.reason);
    std::vector<std::string> args{"/usr/bin/vardune"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ParseOutcome outcome = parse_args(args);
    // An accepted row: the record must match and both text buffers stay empty.
    if (c.status < 0) {
      ASSERT_TRUE(outcome.cli.has_value()) << outcome.err;
      // The == comparison sits inside EXPECT_TRUE, so a mismatch reports only false rather than
      // the two records; the scoped trace names the row.
      EXPECT_TRUE(outcome.cli->command == *c.parsed);
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err, "");
      continue;
    }
    // A refused or help row: no record, the expected status, the text piece in the chosen buffer
    // and nothing in the other.
    EXPECT_FALSE(outcome.cli.has_value());
    EXPECT_EQ(outcome.exit_status, c.status);
    const std::string& written = c.stream == Stream::kOut ? outcome.out : outcome.err;
    const std::string& silent = c.stream == Stream::kOut ? outcome.err : outcome.out;
    EXPECT_NE(written.find(c.text), std::string::npos) << written;
    EXPECT_EQ(silent, "");
  }
}

// status parses as ls (see the table) but is hidden: the top help lists ls, and the word status
// appears nowhere in it.
TEST(CommandLineTest, HelpListsLsButNotStatus) {
  ParseOutcome outcome = parse_args({"vardune", "--help"});
  EXPECT_NE(outcome.out.find("  ls"), std::string::npos);
  EXPECT_EQ(outcome.out.find("status"), std::string::npos);
  // The subcommands are listed in their fixed order.
  const std::vector<std::string> order = {"login", "logout", "http", "serve", "tcp", "connect", "ls",
                                          "start", "service", "gui", "config", "update", "links"};
  std::size_t at = 0;
  for (const auto& name : order) {
    // Each name is searched from where the previous one was found, so a name listed before its
    // predecessor fails. The leading newline, two spaces and trailing space match a listing line,
    // and the trailing space keeps login from matching logout.
    std::size_t found = outcome.out.find("\n  " + name + " ", at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
}

TEST(CommandLineTest, UsageErrorsShowTheUsageOfTheCommandAtFault) {
  // With this program path too, the usage line begins with vardune and names the full subcommand
  // path config set.
  ParseOutcome outcome = parse_args({"/opt/bin/vardune", "config", "set", "k"});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_NE(outcome.err.find("Usage: vardune config set"), std::string::npos) << outcome.err;
}

// Decimal only. Leading zeros are allowed ("010" is ten), and so is one leading plus sign. Hex, a
// minus sign, empty text, a lone plus, surrounding spaces, values above 65535, a number too long
// for any integer and a non-ASCII character give no port.
TEST(PortTextTest, DecimalOnly) {
  const struct {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"0", 0}, {"65535", 65535}, {"010", 10}, {"+80", 80}, {"65536", {}}, {"0x10", {}}, {"-1", {}},
      {"", {}}, {"+", {}}, {" 80", {}}, {"80 ", {}}, {"99999999999999999999", {}}, {"٣", {}},
  };
  // parse_port returns an empty optional on refusal, compared directly with each row's
  // expectation.
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << c.text;
}

}  // namespace
}  // namespace vardune::command
