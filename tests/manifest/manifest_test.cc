// tunnels.yml: the files of tests/manifest/fixtures loaded end to end, the format's rules on
// inline texts, and the conversion of entries into tunnel specs.
#include "manifest/manifest.h"
#include "support/test_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <optional>
#include <vector>
#include <fstream>
#include <string>

#include "support/scoped_env.h"
#include "support/settings_home.h"
#include "support/temp_dir.h"

namespace vardune::manifest {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using spec::Folder;
using spec::Route;
using spec::Routes;
using spec::TargetAddr;

// The fixtures are read from the source tree, so the build must define VARDUNE_SOURCE_DIR.
fs::path fixture(const std::string& name) {
  return fs::path(VARDUNE_SOURCE_DIR) / "tests" / "manifest" / "fixtures" / name;
}

// The thirteen entry keys, in the order the parser's unknown-field message lists them. Both the
// fixture test and the case-sensitivity case at `Http` use this text.
const char* kEntryKeys =
    "one of `http`, `serve`, `tcp`, `routes`, `shape`, `keep_host`, `allow`, `allow_countries`, "
    "`block_ips`, `block_countries`, `block`, `password`, `require_login`";

// ---------------------------------------------------------------------------------------------
// Whole files

TEST(ManifestLoadTest, ExampleGivesBothTunnelsInNameOrder) {
  // load gives pairs of a tunnel name and its spec, ordered by name: "db" comes before "myapp".
  auto got = load(fixture("example.yml"));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_EQ(got->size(), 2u);
  // The map key and the spec's own name field must agree.
  const auto& [db_name, db] = (*got)[0];
  const auto& [app_name, app] = (*got)[1];
  EXPECT_EQ(db_name, "db");
  EXPECT_EQ(db.name, "db");
  EXPECT_EQ(db.kind, "tcp");
  EXPECT_EQ(db.target, spec::Target(TargetAddr{"127.0.0.1", 5432, false}));
  EXPECT_EQ(db.access.rules.allow, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_FALSE(db.http_mode);
  EXPECT_EQ(app_name, "myapp");
  EXPECT_EQ(app.name, "myapp");
  EXPECT_EQ(app.kind, "http");
  EXPECT_EQ(app.target, spec::Target(TargetAddr{"127.0.0.1", 3000, false}));
  // An entry with no shape key converts to no shaping at all, not to zero values.
  EXPECT_TRUE(app.shape.is_none());
}

TEST(ManifestLoadTest, ExampleTextIsTheFixture) {
  // Binary mode keeps CR bytes as they are, so the file and kExample are compared byte for byte.
  std::ifstream in(fixture("example.yml"), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, kExample);
}

// Parser errors are the file's path followed by after_path, so the expectation holds wherever the
// source tree lives.
TEST(ManifestLoadTest, FixtureMessages) {
  struct Case {
    const char* file;
    std::string after_path;  // the whole message after the file's path
    const char* why;
  };
  const Case cases[] = {
      {"empty.yml", " defines no tunnels", "no document at all"},
      {"comments_only.yml", " defines no tunnels", "comments are no document"},
      {"tunnels_empty.yml", " defines no tunnels", "tunnels with nothing after it"},
      {"other_keys_only.yml", " defines no tunnels", "other top-level keys are ignored"},
      {"unknown_key.yml",
       std::string(" is not valid: tunnels.web: unknown field `htp`, expected ") + kEntryKeys +
           " at line 3 column 5",
       "a misspelt key lists all thirteen"},
      {"entry_null.yml",
       " is not valid: tunnels.myapp: invalid type: unit value, expected struct Entry at line 2 column 10",
       "myapp: ~ is a null, not an empty entry"},
      {"keep_host_yes.yml",
       " is not valid: tunnels.web.keep_host: invalid type: string \"yes\", expected a boolean at line 4 "
       "column 16",
       "yes is no boolean"},
      {"nested_error.yml",
       " is not valid: tunnels.db.allow[0]: invalid type: sequence, expected a string at line 5 column 9",
       "the place of a nested error"},
      {"two_documents.yml",
       " is not valid: deserializing from YAML containing more than one document is not supported",
       "a second document"},
      {"syntax_error.yml",
       " is not valid: did not find expected ',' or '}' at line 3 column 1, while parsing a flow mapping "
       "at line 2 column 8",
       "the parser's own message"},
      {"yaml_before_conversion.yml",
       " is not valid: tunnels.b.require_login: invalid type: integer `1`, expected a boolean at line 6 "
       "column 20",
       "a YAML problem in b comes before a's conversion error"},
  };
  // ASSERT_FALSE ends the whole test at the first fixture that loads.
  for (const auto& c : cases) {
    const fs::path file = fixture(c.file);
    auto got = load(file);
    ASSERT_FALSE(got.ok()) << c.why;
    EXPECT_EQ(got.error().to_string(), file.string() + c.after_path) << c.why;
  }
}

// Errors from turning an entry into a spec come without the file's path, unlike the parser's
// errors above. first_failure_wins shows that entries are converted in name order and that the
// first error is returned.
TEST(ManifestLoadTest, ConversionErrorsCarryNoPath) {
  struct Case {
    const char* file;
    const char* message;
    const char* why;
  };
  const Case cases[] = {
      {"entry_empty.yml", "myapp: set exactly one of http, serve or tcp", "an entry without keys"},
      {"tcp_routes.yml", "db: routes only work with http or serve", "tcp with routes"},
      {"two_kinds.yml", "web: set exactly one of http, serve or tcp", "http and tcp"},
      {"first_failure_wins.yml",
       "Invalid target \"not a target\": use <port>, <host>:<port> or https://<host>[:<port>]",
       "a's target error comes before b's access error"},
  };
  for (const auto& c : cases) {
    auto got = load(fixture(c.file));
    ASSERT_FALSE(got.ok()) << c.why;
    EXPECT_EQ(got.error().to_string(), c.message) << c.why;
  }
}

// The main target becomes the route with prefix "/", placed first, and the other routes follow
// sorted by prefix.
TEST(ManifestLoadTest, RoutesComeOutInPrefixOrderAfterTheMainTarget) {
  auto got = load(fixture("routes_order.yml"));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_EQ(got->size(), 1u);
  const Routes expected{{
      Route{TargetAddr{"127.0.0.1", 3000, false}, "/"},
      Route{TargetAddr{"127.0.0.1", 8001, false}, "/a"},
      Route{TargetAddr{"127.0.0.1", 8002, false}, "/b"},
  }};
  EXPECT_EQ((*got)[0].second.target, spec::Target(expected));
}

// Each read failure is "Could not read <path>: " followed by the reason.
TEST(ManifestLoadTest, UnreadableFiles) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing.yml";
  auto got = load(missing);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "Could not read " + missing.string() + ": No such file or directory");

  got = load(dir.path());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "Could not read " + dir.path().string() + ": Is a directory");

  // 0xE9 followed by ':' is not a valid UTF-8 sequence, so the read fails before any YAML parsing.
  const fs::path latin1 = dir.write("latin1.yml", "tunnels:\n  caf\xE9:\n    http: 3000\n");
  got = load(latin1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(),
            "Could not read " + latin1.string() + ": stream did not contain valid UTF-8");

  // A file past the cap (as a link to an endless device would be) is refused, not read whole.
  const fs::path oversized = dir.write("oversized.yml", "");
  // 16 << 20 = 16777216 bytes, which is 16 MiB; one byte more is refused. resize_file grows the
  // file without writing it, so the test stays cheap.
  fs::resize_file(oversized, (16 << 20) + 1);
  got = load(oversized);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "Could not read " + oversized.string() + ": it is larger than 16 MiB");
}

TEST(ManifestPathTest, TunnelsYmlInTheSettingsFolderAndNothingCreated) {
  const testing::SettingsHome home;
  // path() only computes where the file would be: neither it nor the failing load afterwards
  // creates the settings folder.
  auto got = path();
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, home.settings_dir() / "tunnels.yml");
  EXPECT_FALSE(fs::exists(home.settings_dir()));
  auto loaded = load(*got);
  ASSERT_FALSE(loaded.ok());
  EXPECT_FALSE(fs::exists(home.settings_dir())) << "a load creates nothing";

#ifndef _WIN32
  // Windows asks the shell for the folder when the environment names none.
  const testing::ScopedEnv no_config_home("XDG_CONFIG_HOME", nullptr);
  const testing::ScopedEnv no_home("HOME", nullptr);
  // With both variables unset, no settings folder can be derived, and path() fails instead of
  // guessing.
  got = path();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "No config directory");
#endif
}

// ---------------------------------------------------------------------------------------------
// The format on inline texts

std::string parse_error(const std::string& text) {
  // Turns success into "(accepted)", so a table can expect success and failure in the same string
  // column.
  auto got = parse(text);
  return got.ok() ? "(accepted)" : got.error().to_string();
}

TEST(ManifestFormatTest, RefusedForms) {
  struct Case {
    std::string text;
    std::string message;
    const char* why;
  };
  const Case cases[] = {
      {"tunnels:\n  w:\n    http: true\n",
       "tunnels.w.http: data did not match any variant of untagged enum Scalar at line 3 column 11",
       "a boolean is neither number nor text"},
      {"tunnels:\n  w:\n    tcp: [1]\n",
       "tunnels.w.tcp: data did not match any variant of untagged enum Scalar at line 3 column 10",
       "a sequence is no Scalar"},
      {"tunnels:\n  w:\n    routes: {/a: ~}\n",
       "tunnels.w.routes./a: data did not match any variant of untagged enum Scalar at line 3 column 18",
       "a route needs a value"},
      {"tunnels:\n  w:\n    routes:\n      /a:\n",
       "tunnels.w.routes./a: data did not match any variant of untagged enum Scalar at line 4 column 10",
       "an empty route value is no Scalar either"},
      {"tunnels:\n  w:\n    keep_host: \"true\"\n",
       "tunnels.w.keep_host: invalid type: string \"true\", expected a boolean at line 3 column 16",
       "a quoted true is text"},
      {"tunnels:\n  w:\n    require_login: on\n",
       "tunnels.w.require_login: invalid type: string \"on\", expected a boolean at line 3 column 20",
       "YAML 1.1 booleans are text"},
      {"tunnels:\n  w:\n    keep_host: 2.50\n",
       "tunnels.w.keep_host: invalid type: floating point `2.5`, expected a boolean at line 3 column 16",
       "a float is described by its value"},
      {"tunnels:\n  w:\n    keep_host: 3.0\n",
       "tunnels.w.keep_host: invalid type: floating point `3.0`, expected a boolean at line 3 column 16",
       "a whole float keeps its point"},
      {"tunnels:\n  w:\n    keep_host: -0x10\n",
       "tunnels.w.keep_host: invalid type: integer `-16`, expected a boolean at line 3 column 16",
       "a hexadecimal integer"},
      {"tunnels:\n  w:\n    keep_host:\n",
       "tunnels.w.keep_host: invalid type: unit value, expected a boolean at line 3 column 15",
       "an empty boolean"},
      {"tunnels:\n  w:\n    allow: 10.0.0.0/8\n",
       "tunnels.w.allow: invalid type: string \"10.0.0.0/8\", expected a sequence at line 3 column 12",
       "a list needs brackets"},
      {"tunnels:\n  w:\n    allow: ~\n",
       "tunnels.w.allow: invalid type: unit value, expected a sequence at line 3 column 12",
       "a null list"},
      {"tunnels:\n  w:\n    block: [tor, {a: 1}]\n",
       "tunnels.w.block[1]: invalid type: map, expected a string at line 3 column 18",
       "a list item that is a mapping"},
      {"tunnels:\n  w:\n    serve: [a]\n",
       "tunnels.w.serve: invalid type: sequence, expected path string at line 3 column 12",
       "serve takes a path"},
      {"tunnels:\n  w:\n    password: {a: b}\n",
       "tunnels.w.password: invalid type: map, expected a string at line 3 column 15",
       "a password is text"},
      {"tunnels:\n  w:\n    shape: ~\n",
       "tunnels.w.shape: invalid type: unit value, expected struct ShapeSpec at line 3 column 12",
       "a null shape"},
      {"tunnels:\n  w:\n    shape: {latncy: 5}\n",
       "tunnels.w.shape: unknown field `latncy`, expected one of `latency`, `jitter`, `bandwidth`, `loss` at "
       "line 3 column 13",
       "shaping keys are listed"},
      {"tunnels:\n  w:\n    shape: {loss: 1, loss: 2}\n",
       "tunnels.w.shape: duplicate field `loss` at line 3 column 22", "shaping key twice"},
      {"tunnels:\n  w:\n    http: ~\n    http: 3000\n",
       "tunnels.w: duplicate field `http` at line 4 column 5", "a key twice, even after a null"},
      {"tunnels:\n  w:\n    Http: 3000\n",
       std::string("tunnels.w: unknown field `Http`, expected ") + kEntryKeys + " at line 3 column 5",
       "keys are case-sensitive"},
      {"tunnels:\n  w:\n    [http]: 3000\n",
       "tunnels.w: invalid type: sequence, expected field identifier at line 3 column 5",
       "a key must be a scalar"},
      {"tunnels: {}\ntunnels: {}\n", "duplicate field `tunnels` at line 2 column 1", "tunnels twice"},
      {"tunnels: ~\n", "tunnels: invalid type: unit value, expected a map at line 1 column 10", "null tunnels"},
      {"tunnels: [a]\n", "tunnels: invalid type: sequence, expected a map at line 1 column 10",
       "tunnels as a list"},
      {"tunnels:\n  w: 3000\n", "tunnels.w: invalid type: integer `3000`, expected struct Entry at line 2 column 6",
       "an entry must be a mapping"},
      {"[tunnels]\n", "invalid type: sequence, expected struct Manifest at line 1 column 1",
       "the document itself has no path"},
      {"~\n", "invalid type: unit value, expected struct Manifest at line 1 column 1", "a null document"},
      {"tunnels:\n  w: *nowhere\n", "unknown anchor at line 2 column 6", "an alias without anchor"},
      {"tunnels:\n  w:\n    password: \"a\\tb\\x01\"\n    keep_host: \"a\\tb\\x01\"\n",
       "tunnels.w.keep_host: invalid type: string \"a\\tb\\u{1}\", expected a boolean at line 4 column 16",
       "control characters are escaped in a message"},
  };
  // The failing text is printed after the reason so a mismatch shows its input.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.why << "\n" << c.text;
}

TEST(ManifestFormatTest, AcceptedForms) {
  // One document that uses many accepted forms together: unknown top-level keys, an anchor with an
  // alias, a quoted key, null and empty values, and names and prefixes written twice.
  auto got = parse(
      "version: [1, {x: ~}]\n"
      "defaults: &base\n"
      "  http: 3000\n"
      "  keep_host: True\n"
      "tunnels:\n"
      "  web:\n"
      "    http: ~\n"
      "    serve: 1234\n"
      "    \"tcp\": '3000'\n"
      "    routes: {/b: 80, /a: web:81, /a: 3000.0}\n"
      "    shape:\n"
      "    allow:\n"
      "    allow_countries: [de, ~, '']\n"
      "    password: true\n"
      "    require_login: FALSE\n"
      "  3000: *base\n"
      "  Zed:\n"
      "    shape: {latency: 50, loss: '1%'}\n"
      "    password: ''\n"
      "  api: {tcp: 1}\n"
      "  api: {http: 2}\n");
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  std::vector<std::string> names;
  for (const auto& [name, entry] : got->tunnels) names.push_back(name);
  // The tunnels map iterates in byte order: digits before capitals before lower case, so "3000" <
  // "Zed" < "api" < "web".
  EXPECT_EQ(names, (std::vector<std::string>{"3000", "Zed", "api", "web"})) << "byte order of names";

  const Entry& web = got->tunnels.at("web");
  EXPECT_FALSE(web.http) << "~ is absent";
  EXPECT_EQ(web.serve, "1234") << "any scalar as written";
  // The quoted key "tcp" is the same field as tcp, and the quoted '3000' stays text rather than
  // becoming a number.
  EXPECT_EQ(web.tcp, Scalar{std::string("3000")}) << "a quoted key and a quoted number";
  // "/a" appears twice, and the later 3000.0 replaces web:81. Plain numbers are read as doubles,
  // so 80 becomes 80.0.
  EXPECT_EQ(web.routes, (std::map<std::string, Scalar>{{"/a", Scalar{3000.0}}, {"/b", Scalar{80.0}}}))
      << "a prefix written twice keeps the later value";
  EXPECT_EQ(web.shape, ShapeSpec{}) << "shape: with nothing after it";
  EXPECT_TRUE(web.allow.empty()) << "allow: with nothing after it";
  // Items inside the flow list are kept as text, ~ and the empty quoted string included; they are
  // not dropped as nulls.
  EXPECT_EQ(web.allow_countries, (std::vector<std::string>{"de", "~", ""})) << "items as written";
  // A boolean-looking plain value under password is kept as its text "true".
  EXPECT_EQ(web.password, "true");
  EXPECT_FALSE(web.require_login);

  const Entry& aliased = got->tunnels.at("3000");
  EXPECT_EQ(aliased.http, Scalar{3000.0}) << "an alias reads as the anchored node";
  EXPECT_TRUE(aliased.keep_host);

  const Entry& zed = got->tunnels.at("Zed");
  EXPECT_EQ(zed.shape.latency, Scalar{50.0});
  EXPECT_EQ(zed.shape.loss, Scalar{std::string("1%")});
  EXPECT_FALSE(zed.shape.jitter);
  // An empty quoted password is present as "", which differs from an absent password (see the
  // empty-password case in EntrySpecTest).
  EXPECT_EQ(zed.password, "") << "an empty quoted password is present";

  // The second "api" entry replaces the first whole, so tcp from the first is gone.
  EXPECT_EQ(got->tunnels.at("api").http, Scalar{2.0}) << "a name written twice keeps the later entry";
  EXPECT_FALSE(got->tunnels.at("api").tcp);
}

TEST(ManifestFormatTest, ByteOrderMarkAndWindowsLineEnds) {
  // A UTF-8 byte order mark and CRLF line ends. The quoted password spans a line break, which
  // folds to a single space.
  auto got = parse("\xEF\xBB\xBFtunnels:\r\n  web:\r\n    http: 3000\r\n    password: \"a\r\n  b\"\r\n");
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->tunnels.at("web").http, Scalar{3000.0});
  EXPECT_EQ(got->tunnels.at("web").password, "a b") << "a line break in a quoted text folds to a blank";
}

// scalar_text gives the text a Scalar stands for: numbers in their shortest decimal form with no
// exponent, and text exactly as written.
TEST(ManifestFormatTest, NumbersAndTheirTexts) {
  struct Case {
    const char* yaml;
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {"3000", "3000", "an integer"},
      {"3000.0", "3000", "a whole float has no fraction"},
      {"'3000.0'", "3000.0", "quoted text is kept"},
      {"2.50", "2.5", "shortest form"},
      {"-1", "-1", "negative"},
      {"+12", "12", "a plus sign"},
      {"0x1F", "31", "hexadecimal"},
      {"0o17", "15", "octal"},
      {"1e3", "1000", "no exponent"},
      {"1.5e-5", "0.000015", "small numbers spelled out"},
      {"1e21", "1000000000000000000000", "large numbers spelled out"},
      {"9007199254740993", "9007199254740992", "above 2^53 precision is lost"},
      {"99999999999999999999", "100000000000000000000", "beyond 64 bits an integer is a float"},
      {"0123", "0123", "a leading zero makes text"},
      {".inf", "inf", "infinity"},
      {"1_000", "1_000", "no digit separators"},
      {"0.1", "0.1", "the shortest text that reads back"},
      {" 3000 ", "3000", "blanks around a plain value are YAML's"},
      {"\" 3000 \"", " 3000 ", "quoted text keeps its blanks"},
      {"!!str 3000", "3000", "tagged as text"},
      {"!!int '3000.0'", "3000", "a quoted value tagged as a number"},
      {"!custom 3000.0", "3000.0", "an unknown tag makes text"},
  };
  for (const auto& c : cases) {
    // Each value is placed at tunnels.w.http, and its text is read back through scalar_text.
    auto got = parse(std::string("tunnels:\n  w:\n    http: ") + c.yaml + "\n");
    ASSERT_TRUE(got.ok()) << c.why << ": " << got.error().to_string();
    const auto& http = got->tunnels.at("w").http;
    ASSERT_TRUE(http) << c.why;
    EXPECT_EQ(scalar_text(*http), c.text) << c.why;
  }
}

// ---------------------------------------------------------------------------------------------
// Hostile input: an error in bounded time and memory, never a crash.

TEST(ManifestHostileTest, LimitsEndTheRead) {
  // The document's own mapping is the first level.
  std::string deep_ok = "x: " + std::string(127, '[') + std::string(127, ']') + "\n";
  // The document's own mapping is one level and the 127 brackets add 127 more, which makes 128
  // levels, the most allowed.
  EXPECT_EQ(parse_error(deep_ok), "(accepted)") << "128 levels are allowed";
  std::string deep = "x: " + std::string(128, '[') + std::string(128, ']') + "\n";
  // "x: " is 3 characters, so the 128th bracket, the one over the limit, is at column 3 + 128 =
  // 131.
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 131");
  std::string very_deep = "x: " + std::string(1 << 20, '[') + "\n";
  // The same column for a megabyte of unclosed brackets shows that the reader stops at the limit
  // rather than reading to the end.
  EXPECT_EQ(parse_error(very_deep), "recursion limit exceeded at line 1 column 131")
      << "an unclosed megabyte of brackets stops at the limit";

  // Each level doubles through two aliases: 2^40 nodes if expanded.
  std::string bomb = "a0: &a0 [x, y]\n";
  // Each level refers twice to the one below, so expanding the aliases would double the size forty
  // times. The reader must stop by counting repetition, not by expanding.
  for (int i = 1; i <= 40; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
            std::to_string(i - 1) + "]\n";
  }
  bomb += "tunnels: {w: {http: 1, allow: *a40}}\n";
  const std::string err = parse_error(bomb);
  // rfind at position 0 is a starts-with test; the line number of the refusal is not fixed by the
  // test.
  EXPECT_EQ(err.rfind("repetition limit exceeded at line ", 0), 0u) << err;

  // Aliases that nest a deep node deeper.
  std::string deep_alias = "a: &a " + std::string(100, '[') + std::string(100, ']') + "\nb: " +
                           std::string(50, '[') + "*a" + std::string(50, ']') + "\n";
  // The alias brings 100 levels under 50 more, far past 128. "b: " is 3 characters plus 50
  // brackets, so *a starts at column 54.
  EXPECT_EQ(parse_error(deep_alias), "recursion limit exceeded at line 2 column 54");

  std::string huge = "tunnels:\n  w:\n    password: " + std::string((1 << 20) + 1, 'p') + "\n";
  // 1 << 20 = 1048576 bytes is the largest scalar allowed; one more is refused. "    password: "
  // is 14 characters, so the value starts at column 15.
  EXPECT_EQ(parse_error(huge), "scalar longer than 1048576 bytes at line 3 column 15");
  std::string big = "tunnels:\n  w:\n    password: " + std::string(1 << 20, 'p') + "\n";
  EXPECT_EQ(parse_error(big), "(accepted)") << "a megabyte is still allowed";
}

// A usable message is non-empty and has no line break.
bool one_line(const std::string& message) { return !message.empty() && message.find('\n') == std::string::npos; }

/// True when `message` names a place in `text`: " at line L column C" with a line of it and a
/// column at most one past that line's end, or the start of the line after the last (the end);
/// or " at position N" (a byte offset, for text the reader could not decode) within it. The
/// reader names no place for a fault at the very first byte.
bool points_inside(const std::string& message, const std::string& text, bool fault_at_start) {
  // A place is either " at line L column C" or, for text that could not be decoded, " at position
  // N". A message with neither is accepted only when the fault is at the first byte.
  const std::size_t at = message.find(" at line ");
  if (at == std::string::npos) {
    const std::size_t byte = message.find(" at position ");
    if (byte == std::string::npos) return fault_at_start;
    // 13 is the length of " at position "; the offset may equal the text's size, which points at
    // the end.
    return std::stoul(message.substr(byte + 13)) <= text.size();
  }
  const std::size_t col = message.find(" column ", at);
  if (col == std::string::npos) return false;
  // 9 and 8 are the lengths of " at line " and " column "; stoul reads the digits and stops at
  // what follows.
  const std::size_t line = std::stoul(message.substr(at + 9));
  const std::size_t column = std::stoul(message.substr(col + 8));
  // Holds the length of each line: "ab\nc" gives {2, 1}, and "ab\n" gives {2, 0}, since a final
  // newline starts an empty last line.
  std::vector<std::size_t> lengths{0};
  for (char c : text) {
    if (c == '\n') {
      lengths.push_back(0);
    } else {
      ++lengths.back();
    }
  }
  if (line == lengths.size() + 1) return column == 1;
  return line >= 1 && line <= lengths.size() && column >= 1 && column <= lengths[line - 1] + 1;
}

TEST(ManifestHostileTest, EveryTruncationAndByteFlipOfAFileIsHandled) {
  // Covers anchors, aliases, flow mappings and lists, escapes inside quoted text and an https
  // target in a few lines, so every damaged copy touches different syntax.
  const std::string text =
      "defaults: &d {latency: 5}\n"
      "tunnels:\n"
      "  web:\n"
      "    http: \"https://localhost:8443/x\"\n"
      "    routes: {/api: 9000, /static: .}\n"
      "    shape: *d\n"
      "    allow: [10.0.0.0/8, 'fe80::/10']\n"
      "  db: {tcp: 5432, password: 's\\u00e9cret', block: [tor]}\n";
  // The undamaged text must parse, or every refusal below would be for the wrong reason.
  ASSERT_TRUE(parse(text).ok());
  // Handled: the text is read, or refused with one line that says where, inside the text, the
  // reader stopped; an entry that is read converts or is refused with one line of its own.
  std::size_t refused = 0;
  auto handled = [&](const std::string& input, const std::string& what, bool fault_at_start) {
    auto got = parse(input);
    if (got.ok()) {
      for (const auto& [name, entry] : got->tunnels) {
        // An entry that parses may still fail conversion. Conversion errors carry no place, so
        // only their single line is checked.
        auto spec = entry_spec(name, entry);
        if (!spec) {
          EXPECT_TRUE(one_line(spec.error().to_string())) << what << ": " << spec.error().to_string();
        }
      }
      return;
    }
    ++refused;
    const std::string message = got.error().to_string();
    EXPECT_TRUE(one_line(message)) << what << ": " << message;
    EXPECT_TRUE(points_inside(message, input, fault_at_start)) << what << ": " << message;
  };
  // n starts at 0, so the empty text is tried too; it is the only cut whose fault lies at the
  // first byte.
  for (std::size_t n = 0; n < text.size(); ++n) handled(text.substr(0, n), "cut to " + std::to_string(n) + " bytes", n == 0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each position is overwritten in turn with each of eleven bytes, giving eleven damaged texts
    // for each byte of the original.
    for (unsigned char b : {0x00, 0x0a, 0x22, 0x26, 0x2a, 0x3a, 0x5b, 0x7b, 0x7f, 0xc3, 0xff}) {
      std::string mutated = text;
      mutated[i] = static_cast<char>(b);
      handled(mutated, "byte " + std::to_string(i) + " set to " + std::to_string(b), i == 0);
    }
  }
  // Out of about twelve times text.size() damaged texts, more refusals than the text has bytes
  // must occur, or the damage is not reaching the reader.
  EXPECT_GT(refused, text.size()) << "most of the damaged texts are refused";
}

// ---------------------------------------------------------------------------------------------
// Entries into tunnel specs

Entry http_entry(double port) {
  // An entry with only http set, as a number, just as the parser gives a plain port.
  Entry e;
  e.http = Scalar{port};
  return e;
}

// Messages that fail on access, shaping, the empty password or the kind start with the tunnel's
// name. Target, port, prefix and the password-with-login errors come without it.
TEST(EntrySpecTest, Errors) {
  TempDir dir;
  const std::string folder = dir.path().string();
  struct Case {
    Entry entry;
    std::string message;
    const char* why;
  };
  // Takes a copy of the entry, applies change to it and returns it, so each case starts from its
  // own base.
  auto with = [](Entry e, auto change) {
    change(e);
    return e;
  };
  const Case cases[] = {
      {with(http_entry(1), [](Entry& e) { e.allow_countries = {"deu"}; }), "web: \"DEU\" is not a country code",
       "access errors carry the name"},
      {with(Entry{}, [](Entry& e) { e.block = {"spam"}; }),
       "web: \"spam\" is not one of tor, vpn, datacenter, blocklist", "access comes before the kind"},
      {with(http_entry(1), [](Entry& e) { e.password = ""; e.require_login = true; }),
       "Use either --password or --require-login, not both", "an empty password is present"},
      {with(http_entry(1), [](Entry& e) { e.password = ""; }),
       "web: The password is empty: give one, or leave the password out", "an empty password names the tunnel"},
      {with(http_entry(1), [](Entry& e) { e.allow = {"10.0.0.0/8, office"}; }),
       "web: \"office\" is not an IP address or range (such as 203.0.113.5 or 10.0.0.0/8)",
       "an allow that is no network"},
      {http_entry(0), "Invalid port in \"0\": use a port from 1 to 65535", "port 0 reaches no service"},
      {with(Entry{}, [](Entry& e) { e.shape.latency = Scalar{std::string("soon")}; }),
       "web: Invalid duration \"soon\"", "shaping comes before the kind"},
      {Entry{}, "web: set exactly one of http, serve or tcp", "none of the three"},
      {with(http_entry(1), [](Entry& e) { e.serve = "."; }), "web: set exactly one of http, serve or tcp",
       "http and serve"},
      {with(Entry{}, [](Entry& e) { e.serve = "."; e.tcp = Scalar{1.0}; }),
       "web: set exactly one of http, serve or tcp", "serve and tcp"},
      {with(Entry{}, [](Entry& e) { e.serve = "."; e.tcp = Scalar{1.0}; e.routes["/a"] = Scalar{2.0}; }),
       "web: set exactly one of http, serve or tcp", "tcp, serve and routes"},
      {with(Entry{}, [](Entry& e) { e.tcp = Scalar{1.0}; e.routes["/a"] = Scalar{2.0}; }),
       "web: routes only work with http or serve", "tcp with routes"},
      {http_entry(3000.5), "Invalid target \"3000.5\": use <port>, <host>:<port> or https://<host>[:<port>]",
       "the number's text goes to the target parser"},
      {with(Entry{}, [&](Entry& e) { e.http = Scalar{folder}; }),
       "Invalid target \"" + folder + "\": use <port>, <host>:<port> or https://<host>[:<port>]",
       "http never serves a folder"},
      {with(http_entry(1), [](Entry& e) { e.routes["api"] = Scalar{std::string("nowhere:x")}; }),
       "Invalid port in \"nowhere:x\": invalid digit found in string", "the target is checked before the prefix"},
      {with(http_entry(1), [](Entry& e) { e.routes["api"] = Scalar{2.0}; }),
       "Route prefix \"api\" must start with /", "a prefix without slash"},
  };
  // Each entry is converted under the name "web", which is the prefix the named messages expect.
  for (const auto& c : cases) {
    auto got = entry_spec("web", c.entry);
    ASSERT_FALSE(got.ok()) << c.why;
    EXPECT_EQ(got.error().to_string(), c.message) << c.why;
  }
}

TEST(EntrySpecTest, AccessAndShapingErrorsNameTheTunnelAsTheirOwnMessage) {
  // A bandwidth of 5 with no unit is refused; the test checks only how the error is wrapped.
  Entry e = http_entry(1);
  e.shape.bandwidth = Scalar{5.0};
  auto got = entry_spec("web", e);
  ASSERT_FALSE(got.ok());
  // The outer error is just the name, and the shaping error sits under it, making a chain of two;
  // to_string joins them into "web: ...".
  EXPECT_EQ(got.error().message(), "web");
  EXPECT_EQ(got.error().chain().size(), 2u);
}

TEST(EntrySpecTest, Kinds) {
  TempDir dir;
  const std::string folder = dir.path().string();

  Entry tcp;
  tcp.tcp = Scalar{5432.0};
  tcp.keep_host = true;
  tcp.password = "s3cret";
  // A single list item with a comma is split into two networks.
  tcp.allow = {"10.0.0.0/8, 192.168.0.0/16"};
  auto got = entry_spec("db", tcp);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->kind, "tcp");
  // keep_host is dropped for tcp, while the password is kept.
  EXPECT_FALSE(got->keep_host) << "a tcp tunnel never keeps the host";
  EXPECT_EQ(got->access.password, "s3cret") << "a tcp tunnel keeps its password";
  EXPECT_EQ(got->name, "db");
  EXPECT_EQ(got->access.rules.allow, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}))
      << "one item with a comma gives two networks";

  Entry serve;
  serve.serve = folder;
  serve.keep_host = true;
  // "/api/" and "/api" both end up with prefix "/api" and both are kept: the one from "/api",
  // first in map order, comes before the one from "/api/". "/files" is an existing directory, so
  // it becomes a folder route.
  serve.routes["/api/"] = Scalar{8080.0};
  serve.routes["/api"] = Scalar{std::string("https://localhost")};
  serve.routes["/files"] = Scalar{folder};
  serve.shape.latency = Scalar{50.0};
  got = entry_spec("site", serve);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->kind, "http");
  EXPECT_TRUE(got->keep_host) << "serve takes keep_host from the entry";
  // A number with no unit is read as milliseconds, so 50 becomes 50 ms.
  EXPECT_EQ(got->shape.latency, std::chrono::milliseconds(50)) << "a bare number is milliseconds";
  const Routes expected{{
      Route{Folder{folder}, "/"},
      Route{TargetAddr{"localhost", 443, true}, "/api"},
      Route{TargetAddr{"127.0.0.1", 8080, false}, "/api"},
      Route{Folder{folder}, "/files"},
  }};
  EXPECT_EQ(got->target, spec::Target(expected)) << "same prefixes kept, a folder value is a folder route";

  Entry http;
  http.http = Scalar{std::string("3000")};
  auto a = entry_spec("x", http);
  http.http = Scalar{3000.0};
  auto b = entry_spec("x", http);
  ASSERT_TRUE(a.ok() && b.ok());
  // The text "3000" and the number 3000.0 give the same target, since a number goes to the target
  // parser as its text.
  EXPECT_EQ(a->target, b->target) << "3000 and \"3000\" are the same target";
  EXPECT_FALSE(a->http_mode);
}

}  // namespace
}  // namespace vardune::manifest
