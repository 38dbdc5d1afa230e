#include "cli/report.h"

#include <gtest/gtest.h>

#include "base/style.h"
#include "cli/startup.h"

namespace vardune::cli {
namespace {

TEST(ReportTest, ErrorLineJoinsTheCausesOnOneLine) {
  style::set_colors_enabled(false);
  const Error error("Could not start", Error("Could not listen", Error("Address in use")));
  EXPECT_EQ(error_line(error), "✗ Could not start: Could not listen: Address in use\n");
  // A server's reason can never move the cursor or end the line early.
  EXPECT_EQ(error_line(Error("Server said: bad\n\x1b[2Jthing")), "✗ Server said: bad\\n\\x1b[2Jthing\n");

  style::set_colors_enabled(true);
  EXPECT_EQ(error_line(Error("nope")), "\x1b[1;31m✗\x1b[0m nope\n");
  style::set_colors_enabled(false);
}

TEST(StartupTest, PreviousExecutableReplacesTheExtension) {
  const struct {
    const char* exe;
    const char* old;
  } cases[] = {
      {"/opt/vardune/vardune.exe", "/opt/vardune/vardune.old"},  // the extension is replaced
      {"/usr/bin/vardune", "/usr/bin/vardune.old"},              // none: ".old" is added
      {"/x/vardune.1.2.bin", "/x/vardune.1.2.old"},              // only the last extension
      {"/x/.vardune", "/x/.vardune.old"},                        // a leading dot is no extension
  };
  for (const auto& c : cases) EXPECT_EQ(previous_executable(c.exe), std::filesystem::path(c.old)) << c.exe;
}

}  // namespace
}  // namespace vardune::cli
