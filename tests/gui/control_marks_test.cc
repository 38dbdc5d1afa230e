/*
 * Tests the probe's control marks. name_control records a named rectangle while a ControlMarks
 * object exists, end_pass closes a layout pass, and find answers only from the last finished pass
 * that named any control. control_names_wanted reports whether a ControlMarks is alive, so drawing
 * code can skip naming when it is false.
 */
#include "gui/probe/control_marks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vardune::gui::probe {
namespace {

struct Named {
  std::string name;
  float x0;
};

// Within a pass, a repeated name keeps its later rectangle. A pass that names controls replaces
// the earlier set, so a name missing from it is gone. A pass that names nothing leaves the
// previous answers in place.
TEST(ControlMarksTest, AnswersForTheLastPassThatLaidOutControls) {
  struct Case {
    const char* why;
    std::vector<std::vector<Named>> passes;
    std::string asked;
    std::optional<float> expected;
  };
  const Case cases[] = {
      {"named in the last pass", {{{"Open", 1}}}, "Open", 1},
      {"never named", {{{"Open", 1}}}, "Stop", std::nullopt},
      {"named twice in a pass: the later place wins", {{{"Open", 1}, {"Open", 2}}}, "Open", 2},
      {"drawn before, not in the last pass", {{{"Open", 1}, {"Stop", 1}}, {{"Stop", 2}}}, "Open", std::nullopt},
      {"moved in the last pass", {{{"Open", 1}, {"Stop", 1}}, {{"Stop", 2}}}, "Stop", 2},
      {"a pass that laid nothing out (window hidden) keeps the last controls", {{{"Open", 1}}, {}}, "Open", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ControlMarks marks;
    for (const auto& pass : c.passes) {
      for (const Named& named : pass) {
        // Naming is guarded by control_names_wanted, as drawing code would guard it.
        if (control_names_wanted()) name_control(named.name, {named.x0, 0, named.x0 + 10, 10});
      }
      marks.end_pass();
    }
    const std::optional<ControlRect> found = marks.find(c.asked);
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(found->x0, *c.expected);
    }
  }
}

// Names given after the last end_pass are not visible to find yet. Open still answers at x0 1, and
// Stop not at all, until that pass ends.
TEST(ControlMarksTest, ControlsOfAPassUnderWayAreNotAnsweredYet) {
  ControlMarks marks;
  name_control("Open", {1, 0, 11, 10});
  marks.end_pass();
  name_control("Open", {5, 0, 15, 10});
  name_control("Stop", {5, 0, 15, 10});
  ASSERT_TRUE(marks.find("Open"));
  EXPECT_EQ(marks.find("Open")->x0, 1) << "the pass under way has not ended";
  EXPECT_FALSE(marks.find("Stop"));
}

// Listening follows the ControlMarks lifetime: constructing one turns control_names_wanted on and
// destroying it turns it off. After that, name_control can still be called.
TEST(ControlMarksTest, NamesCostNothingOnceNobodyListens) {
  EXPECT_FALSE(control_names_wanted());
  {
    ControlMarks marks;
    EXPECT_TRUE(control_names_wanted());
  }
  EXPECT_FALSE(control_names_wanted()) << "the marks stop listening when they go";
  name_control("Open", {1, 0, 11, 10});  // nobody listens: goes nowhere, and must not crash
}

}  // namespace
}  // namespace vardune::gui::probe
