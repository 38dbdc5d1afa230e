#include "gui/shell.h"

#include <gtest/gtest.h>

namespace vardune::gui {
namespace {

using platform::TrayClick;
using B = TrayClick::Button;

TEST(TrayCommandTest, OnlyAReleasedLeftClickToggles) {
  struct Case {
    TrayClick click;
    std::optional<ShellCommand> expected;
  };
  const Case cases[] = {
      {{B::kLeft, true}, ShellCommand{ShellCommand::Toggle{}}},
      {{B::kLeft, false}, std::nullopt},
      {{B::kRight, true}, std::nullopt},
      {{B::kRight, false}, std::nullopt},
      {{B::kMiddle, true}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_click_command(c.click), c.expected)
        << static_cast<int>(c.click.button) << (c.click.released ? " released" : " pressed");
  }
}

TEST(TrayCommandTest, MenuEntriesMatchTheirIdsExactly) {
  struct Case {
    std::string_view id, open_id, quit_id;
    std::optional<ShellCommand> expected;
  };
  const Case cases[] = {
      {"1", "1", "3", ShellCommand{ShellCommand::Show{}}},
      {"3", "1", "3", ShellCommand{ShellCommand::Quit{}}},
      {"2", "1", "3", std::nullopt},
      {"13", "1", "3", std::nullopt},
      {"", "1", "3", std::nullopt},
      // A menu whose ids are not there yet: nothing matches, not even an empty id.
      {"", "", "", std::nullopt},
      // Both ids alike (never the case): the open entry is compared first.
      {"7", "7", "7", ShellCommand{ShellCommand::Show{}}},
  };
  for (const Case& c : cases) EXPECT_EQ(tray_menu_command(c.id, c.open_id, c.quit_id), c.expected) << c.id;
}

}  // namespace
}  // namespace vardune::gui
