// `vardune links forget` asks reg.exe whether the link scheme's key is there before removing it.
// reg.exe answers a key that is not there with an error line and status 1: that answer is the
// command's business, not the user's, and it stood on the console above the command's own ✓.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process_run.h"
#include "support/wine.h"

namespace vardune {
namespace {

constexpr std::string_view kForgotten = "✓ vardune:// links are no longer handled by vardune\n";

TEST(LinksProcessTest, ForgettingWhatIsNotRegisteredPrintsOnlyItsLine) {
  if (!testing::under_wine()) GTEST_SKIP() << "changes the user's own link handler, which only wine's is ours to touch";
  testing::ScratchHome home("links");
  auto run = [&](const std::vector<std::string>& args) { return home.run(VARDUNE_BINARY, args, "NO_COLOR=1"); };

  const auto registered = run({"links", "register"});
  ASSERT_EQ(registered.status, 0) << registered.err;
  for (const char* why : {"a registered scheme", "nothing registered any more"}) {
    SCOPED_TRACE(why);
    const auto forgot = run({"links", "forget"});
    EXPECT_EQ(forgot.status, 0);
    EXPECT_EQ(forgot.out, kForgotten);
    EXPECT_EQ(forgot.err, "") << "reg.exe's answer reached the console";
  }
}

}  // namespace
}  // namespace vardune
