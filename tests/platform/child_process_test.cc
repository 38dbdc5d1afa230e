// Starting programs from an argument vector, on every system: each argument reaches the child
// exactly as given, whatever it holds, and both streams and the exit status come back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace vardune::platform {
namespace {

const std::string kEchoArgs = std::string(VARDUNE_BUILD_DIR) + "/echo_args" + VARDUNE_EXE_SUFFIX;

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
  for (const auto& c : cases) EXPECT_NE(r->out.find(std::to_string(c.argument.size()) + ":" + c.argument + "\n"), std::string::npos) << c.why;
}

TEST(ChildProcessTest, FeedsInputAndCapturesBothStreamsAndTheStatus) {
  const std::string big(1 << 20, 'x');  // larger than a pipe buffer both ways
  auto r = run_process({kEchoArgs, "--cat", "--err", "--exit", "3"}, {.input = big, .capture_output = true});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out.size(), big.size());
  EXPECT_EQ(r->err, "err\n");
}

TEST(ChildProcessTest, WithoutInputTheChildReadsAnEmptyStream) {
  auto r = run_process({kEchoArgs, "--cat"}, {.capture_output = true});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "");
}

}  // namespace
}  // namespace vardune::platform
