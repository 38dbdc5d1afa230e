// `vardune links forget` asks reg.exe whether the link scheme's key is there before removing it.
// reg.exe answers a key that is not there with an error line and status 1: that answer is the
// command's business, not the user's, and it stood on the console above the command's own ✓.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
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

// Two starts that both find the key and both remove it: the later removal finds nothing. Under
// wine 3 of 4 forgets at once said "reg.exe could not remove", though no link was handled after.
TEST(LinksProcessTest, ForgetsAtOnceAllEndWell) {
  if (!testing::under_wine()) GTEST_SKIP() << "changes the user's own link handler, which only wine's is ours to touch";
  constexpr int kAtOnce = 4;
  std::array<std::unique_ptr<testing::ScratchHome>, kAtOnce> homes;
  for (auto& home : homes) home = std::make_unique<testing::ScratchHome>("links");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto registered = homes[0]->run(VARDUNE_BINARY, {"links", "register"}, "NO_COLOR=1");
    ASSERT_EQ(registered.status, 0) << registered.err;
    std::array<testing::ProcessOutcome, kAtOnce> forgot;
    std::vector<std::thread> runs;
    for (int i = 0; i < kAtOnce; ++i) {
      runs.emplace_back([&, i] { forgot[i] = homes[i]->run(VARDUNE_BINARY, {"links", "forget"}, "NO_COLOR=1"); });
    }
    for (auto& run : runs) run.join();
    for (const auto& one : forgot) {
      EXPECT_EQ(one.status, 0) << one.err;
      EXPECT_EQ(one.out, kForgotten);
      EXPECT_EQ(one.err, "");
    }
  }
}

}  // namespace
}  // namespace vardune
