// Starting programs from an argument vector, on every system: each argument reaches the child
// exactly as given, whatever it holds, and both streams and the exit status come back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/child_environment.h"
#include "platform/process.h"
#include "support/scoped_env.h"
#include "support/start_ways.h"

namespace vardune::platform {
namespace {

const std::string kEchoArgs = std::string(VARDUNE_BUILD_DIR) + "/echo_args" + VARDUNE_EXE_SUFFIX;

// What echo_args should print: per argument its byte count, a colon, the text and a newline, so "a
// b" gives "3:a b\n" and an empty argument "0:\n", which keeps empty and split arguments apart.
std::string expected_echo(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += std::to_string(a.size()) + ":" + a + "\n";
  return out;
}

TEST(ChildProcessTest, EveryArgumentArrivesAsGiven) {
  struct Case {
    std::string argument;
    const char* why;
  };
  const Case cases[] = {
      {"plain", "nothing to quote"},
      {"", "an empty argument is still one argument"},
      {"a b", "a blank would split it"},
      {"a\tb", "so would a tab"},
      {"say \"hi\"", "inner double quotes"},
      {"\"", "a lone double quote"},
      {"C:\\Program Files\\vardune\\", "trailing backslash inside quotes"},
      {"a\\\\b", "backslashes not before a quote stay as they are"},
      {"a\\\"b", "a backslash before a double quote"},
      {"\\\\\"\\", "a run of backslashes before a quote, and one at the end"},
      {"%PATH% $HOME `id` ;& | > <", "nothing a shell would expand or obey"},
      {"\"%1\"", "the open command's data of the URL scheme"},
      {"grüße ✓ 日本", "UTF-8 text"},
  };
  // All cases go to one child in a single argument vector after the program path, so a quoting
  // mistake in one argument also shifts the ones after it and the whole output stops matching.
  std::vector<std::string> argv{kEchoArgs};
  std::vector<std::string> given;
  for (const auto& c : cases) {
    argv.push_back(c.argument);
    given.push_back(c.argument);
  }
  auto r = run_process(argv, {.capture_output = true});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, expected_echo(given));
  // The whole-output check above cannot tell which argument went wrong; searching for each case's
  // own line names the failing case.
  for (const auto& c : cases) EXPECT_NE(r->out.find(std::to_string(c.argument.size()) + ":" + c.argument + "\n"), std::string::npos) << c.why;
}

TEST(ChildProcessTest, FeedsInputAndCapturesBothStreamsAndTheStatus) {
  const std::string big(1 << 20, 'x');  // larger than a pipe buffer both ways
  // With --cat the child copies its input to its output, so out must hold the whole 1 MiB; --err
  // and --exit 3 give the separate error stream and the status checked below.
  auto r = run_process({kEchoArgs, "--cat", "--err", "--exit", "3"}, {.input = big, .capture_output = true});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out.size(), big.size());
  EXPECT_EQ(r->err, "err\n");
}

TEST(ChildProcessTest, WithoutInputTheChildReadsAnEmptyStream) {
  // With no input given, --cat must meet the end of its stream at once and print nothing.
  auto r = run_process({kEchoArgs, "--cat"}, {.capture_output = true});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "");
}

// The token that links the device stays with us: a browser, a clipboard tool or a service manager
// that got it would hand it to everything it starts later. The rest of the environment (PATH,
// the display, the user's folders) still goes to the child.
TEST(ChildProcessTest, NoChildGetsTheToken) {
  const std::string secret = "secret-token-4711";
  testing::ScopedEnv token("VARDUNE_TOKEN", secret);
  testing::ScopedEnv kept("VARDUNE_TEST_KEPT", "kept");
  // Each way of starting a child yields its name and what echo_args printed for --env; the kept
  // variable must be there and the token's value nowhere in it.
  for (const auto& [way, environment] : testing::echo_args_started_each_way(kEchoArgs, {"--env"})) {
    EXPECT_NE(environment.find("env:VARDUNE_TEST_KEPT=kept"), std::string::npos) << way << ":\n" << environment;
    EXPECT_EQ(environment.find(secret), std::string::npos) << way << ":\n" << environment;
  }
}

TEST(ChildEnvironmentTest, OnlyTheTokenIsWithheld) {
  struct Case {
    const char* entry;
    bool ignore_case;
    bool withheld;
    const char* why;
  };
  const Case cases[] = {
      {"VARDUNE_TOKEN=abc", false, true, "the token"},
      {"VARDUNE_TOKEN=", false, true, "set but empty still names it"},
      {"VARDUNE_TOKEN=a=b", false, true, "an '=' in the value"},
      {"VARDUNE_TOKEN", false, true, "a bare name"},
      {"vardune_token=abc", false, false, "another variable where case counts"},
      {"vardune_token=abc", true, true, "the same variable on Windows"},
      {"Vardune_Token=abc", true, true, "in any case"},
      {"VARDUNE_SERVER=https://relay.test", false, false, "the server is no secret"},
      {"VARDUNE_TOKENS=abc", true, false, "a longer name"},
      {"XVARDUNE_TOKEN=abc", true, false, "a name that ends like it"},
      {"PATH=/usr/bin:VARDUNE_TOKEN=x", false, false, "the name in another's value"},
      {"=VARDUNE_TOKEN=abc", true, false, "a hidden entry: its name begins with the '='"},
      {"=C:=C:\\dir", true, false, "the current folder of drive C"},
      {"", true, false, "an empty entry"},
  };
  // The name is the text before the first '='; only an exact match with VARDUNE_TOKEN is withheld,
  // compared without case when ignore_case is set, and an entry starting with '=' never matches.
  for (const auto& c : cases) EXPECT_EQ(withheld_from_children(c.entry, c.ignore_case), c.withheld) << c.entry << ": " << c.why;
}

}  // namespace
}  // namespace vardune::platform
